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

  it.each([
    { locale: 'en-US', count: '1,234', percent: '45%' },
    { locale: 'de-DE', count: '1.234', percent: '45\u00a0%' },
    { locale: 'fr-FR', count: '1\u202f234', percent: '45\u00a0%' },
  ])('writes counts as $locale does, and says what a cancelled card wrote', ({ locale, count, percent }) => {
    settingsBackend(storedSettings());
    setLocale(locale);
    const { page } = createPage();
    page.queue.folderBatches = [card({ status: 'cancelled', processed: 15, succeeded: 14, failed: 1 })];
    page.run.isProcessing = true;
    page.run.processButtonPercent = 45;
    render(QueuePanel, { page });
    flushSync();
    expect(screen.getByTestId('folder-card').textContent).toContain(`${count} ${translate('quick_processing.files_bullet')}`);
    expect(screen.getByTestId('process').textContent).toContain(percent);
    expect(screen.getByTestId('card-cancelled').textContent).toBe(
      `⏹️ ${translate('progress_modal.cancelled_status')}: 14 ${translate('common.success')}, 1 ${translate('common.failed')}`,
    );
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
