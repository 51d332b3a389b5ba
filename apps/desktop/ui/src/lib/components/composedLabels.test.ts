// A label shown with its value ("Quality: 80") or a count ("Conversion Queue (12)") is put
// together by the page; the colon and the parentheses are the language's own: full-width in
// Chinese and Japanese, with a no-break space before the colon in French.
import { render, screen } from '@testing-library/svelte';
import { flushSync } from 'svelte';
import { afterEach, describe, expect, it } from 'vitest';
import { settingsBackend, storedSettings } from '../../test/fakeBridge';
import { createPage, settle } from '../../test/page.svelte';
import { setLocale } from '../i18n';
import { PageState } from '../state/page.svelte';
import MainPage from './MainPage.svelte';
import ObjectClassPicker from './ObjectClassPicker.svelte';
import QueuePanel from './QueuePanel.svelte';

describe('labels shown with their value', () => {
  afterEach(() => setLocale('en-US'));

  it.each([
    ['en-US', /^[^:：]+: \S/u],
    ['de-DE', /^[^:：]+: \S/u],
    ['fr-FR', /^[^:：]+\u00a0: \S/u],
    ['ja-JP', /^[^:：]+：\S/u],
    ['zh-CN', /^[^:：]+：\S/u],
  ])('use the colon of %s', async (code, shape) => {
    settingsBackend(storedSettings());
    const page = new PageState();
    const { container } = render(MainPage, { page });
    await settle();
    setLocale(code);
    // Every control that shows a value next to its name.
    Object.assign(page.panel, {
      modelFlags: { upscale: true, yolox_s: true, modnet: true },
      watermarkEnabled: true,
      watermarkPath: '/pictures/logo.png',
      backgroundEffect: 'remove',
      privacyBlurEnabled: true,
      smartFilterEnabled: true,
      smartThumbnailsEnabled: true,
    });
    page.queue.pendingFolder = '/pictures/holiday';
    page.queue.folderDialogOpen = true;
    flushSync();

    const labels = [...container.ownerDocument.querySelectorAll('label.field-label[for]')]
      .filter((l) => container.ownerDocument.getElementById(l.getAttribute('for')!)?.getAttribute('type') === 'range')
      .map((l) => l.textContent!.trim());
    const folder = container.ownerDocument.querySelector('.folder')!.textContent!.trim();
    // Quality, watermark opacity and size, removal threshold, privacy blur strength, face
    // confidence, thumbnail width and height, match certainty, duplicate tolerance.
    expect(labels).toHaveLength(10);
    for (const text of [...labels, folder]) expect(text, code).toMatch(shape);
  });
});

describe('counts shown in parentheses', () => {
  afterEach(() => setLocale('en-US'));

  it.each([
    ['en-US', /^[^（）]*\(\d[^（）]*\)$/u],
    ['fr-FR', /^[^（）]*\(\d[^（）]*\)$/u],
    ['ja-JP', /^[^()]*（\d[^()]*）$/u],
    ['zh-CN', /^[^()]*（\d[^()]*）$/u],
  ])('use the parentheses of %s', (code, shape) => {
    settingsBackend(storedSettings());
    setLocale(code);
    const { page } = createPage();
    page.queue.folderBatches = [
      { id: 'c', folderPath: 'trip', fullFolderPath: '/trip', fileCount: 10, extensions: ['jpg'], status: 'processing', processed: 3, succeeded: 2, failed: 1, filePaths: [] },
    ];
    render(QueuePanel, { page });
    const picker = render(ObjectClassPicker, { selectedClasses: ['dog', 'cat'], onchange: () => {} });
    flushSync();
    const text = (el: Element) => (el.textContent ?? '').replace(/\s+/g, ' ').trim();
    const clearAll = [...picker.container.querySelectorAll('button')].find((b) => /\d/.test(b.textContent ?? ''))!;
    // The queue's title, a running folder card's progress, the picker's Clear All.
    for (const shown of [screen.getByTestId('queue-title'), screen.getByTestId('card-progress'), clearAll]) {
      expect(text(shown), code).toMatch(shape);
    }
  });
});
