import { render, screen } from '@testing-library/svelte';
import { flushSync } from 'svelte';
import { afterEach, describe, expect, it } from 'vitest';
import { settingsBackend, storedSettings } from '../../test/fakeBridge';
import { createPage, settle } from '../../test/page.svelte';
import { setLocale, translate } from '../i18n';
import type { FolderBatch } from '../queue';
import QueuePanel from './QueuePanel.svelte';

const card = (patch: Partial<FolderBatch>): FolderBatch => ({
  id: 'c',
  folderPath: 'trip',
  fullFolderPath: '/trip',
  fileCount: 1234,
  extensions: ['jpg'],
  status: 'pending',
  processed: 0,
  succeeded: 0,
  failed: 0,
  filePaths: [],
  ...patch,
});

describe('queue panel', () => {
  afterEach(() => setLocale('en-US'));

  // Each card line is one message with the locale's plural forms and number format (never a
  // count glued to a word: "1058 Correcto", "176 Falhou", "1 files").
  it.each([
    { locale: 'en-US', card: { status: 'completed', fileCount: 2, succeeded: 1, failed: 1 }, files: '2 files', line: '✅ Complete: 1 file converted, 1 failed' },
    { locale: 'en-US', card: { status: 'completed', fileCount: 1, succeeded: 1, failed: 0 }, files: '1 file', line: '✅ Complete: 1 file converted, 0 failed' },
    { locale: 'es-ES', card: { status: 'completed', fileCount: 1234, succeeded: 1058, failed: 176 }, files: '1234 archivos', line: '✅ Completado: 1058 archivos convertidos, 176 fallidos' },
    { locale: 'fr-FR', card: { status: 'completed', fileCount: 1059, succeeded: 1058, failed: 1 }, files: '1\u202f059 fichiers', line: '✅ Terminé\u00a0: 1\u202f058 fichiers convertis, 1 échec' },
    { locale: 'pt-BR', card: { status: 'completed', fileCount: 1234, succeeded: 1058, failed: 176 }, files: '1.234 arquivos', line: '✅ Concluído: 1.058 arquivos convertidos, 176 com falha' },
    { locale: 'pt-BR', card: { status: 'completed', fileCount: 1, succeeded: 0, failed: 1 }, files: '1 arquivo', line: '✅ Concluído: 0 arquivos convertidos, 1 com falha' },
    {
      locale: 'de-DE',
      card: { status: 'cancelled', fileCount: 1234, processed: 15, succeeded: 14, failed: 1, cancelled: 1219 },
      files: '1.234 Dateien',
      line: '⏹️ Abgebrochen: 14 Dateien konvertiert, 1 fehlgeschlagen, 1.219 nicht verarbeitet',
    },
    { locale: 'zh-CN', card: { status: 'completed', fileCount: 1234, succeeded: 1058, failed: 176 }, files: '1,234 个文件', line: '✅ 已完成：成功 1,058 个，失败 176 个' },
  ] as { locale: string; card: Partial<FolderBatch>; files: string; line: string }[])('writes a $card.status card in $locale: $line', ({ locale, card: patch, files, line }) => {
    settingsBackend(storedSettings());
    setLocale(locale);
    const { page } = createPage();
    page.queue.folderBatches = [card(patch)];
    render(QueuePanel, { page });
    flushSync();
    const text = (el: Element) => (el.textContent ?? '').replace(/[ \t\n]+/g, ' ').trim();
    const lines = [...screen.getByTestId('folder-card').querySelectorAll('.details')].map(text);
    expect(lines[0]).toBe(`${files} • JPG`);
    expect(lines[1]).toBe(line);
  });

  it.each([
    { locale: 'en-US', n: ['1,300', '1,010', '1,261'], percent: '45%' },
    { locale: 'de-DE', n: ['1.300', '1.010', '1.261'], percent: '45\u00a0%' },
    { locale: 'fr-FR', n: ['1\u202f300', '1\u202f010', '1\u202f261'], percent: '45\u00a0%' },
  ])('writes the column\'s counts and percentages as $locale does', ({ locale, n: [all, shown, done], percent }) => {
    settingsBackend(storedSettings());
    setLocale(locale);
    const { page } = createPage();
    page.queue.items = Array.from({ length: 1300 }, (_, i) => ({
      id: `i${i}`,
      inputPath: `/p/${i}.jpg`,
      fileName: `${i}.jpg`,
      status: i < 4 ? 'failed' : i < 39 ? 'cancelled' : 'completed',
      loadingThumbnail: false,
    }));
    page.queue.visibleCount = 1010;
    page.run.isProcessing = true;
    page.run.processButtonPercent = 45;
    render(QueuePanel, { page });
    flushSync();
    const text = (id: string) => (screen.getByTestId(id).textContent ?? '').replace(/[ \t\n]+/g, ' ').trim();
    expect(text('queue-title')).toBe(`${translate('quick.queue.title')} (${all})`);
    expect(text('queue-count')).toBe(translate('quick_processing.queue_count', { shown, total: all }));
    expect(text('queue-summary')).toContain(translate('quick.progress.completed', { count: done }));
    expect(text('queue-summary')).toContain(translate('quick.progress.failed', { count: '4' }));
    // Files a cancel left out are counted too, not only the converted ones.
    expect(text('queue-summary')).toContain(translate('quick.progress.cancelled', { count: '35' }));
    expect(text('process')).toBe(`${translate('common.processing')} ${percent}`);
  });

  it('shows a running card its own count, and why a preview failed', async () => {
    settingsBackend(storedSettings(), {
      get_thumbnail_data_url: () => {
        throw 'Failed to load image: Could not decode image at: /t/a.png: Not a PNG file (bad signature)';
      },
    });
    const { page } = createPage();
    page.queue.folderBatches = [card({ status: 'processing', fileCount: 40, processed: 3, succeeded: 2, failed: 1 })];
    page.queue.append(['/t/a.png']);
    render(QueuePanel, { page });
    await settle();
    expect(screen.getByTestId('card-progress').textContent).toContain('3/40');
    expect(screen.getByTestId('preview-error').textContent).toContain('Not a PNG file (bad signature)');
    expect(screen.getByTestId('queue-tile').querySelector('img')).toBeNull();
  });
});
