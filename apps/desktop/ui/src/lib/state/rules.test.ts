import { flushSync } from 'svelte';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { toggledSelection } from '../components/FormatSelector.svelte';
import { settingsBackend, storedSettings } from '../../test/fakeBridge';
import { createPage, settle } from '../../test/page.svelte';
import { focusSummary, OBJECT_CATEGORIES, selectAll } from '../objectClasses';
import { outputBasePath } from '../paths';
import type { PageState } from './page.svelte';

describe('panel rules', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it.each([
    { available: ['jpeg', 'png', 'webp'], selected: ['webp'], toggle: 'webp', want: ['jpeg'] },
    { available: ['jpeg', 'png', 'webp'], selected: ['jpeg', 'png'], toggle: 'webp', want: ['jpeg', 'png', 'webp'] },
    { available: ['jpeg', 'png', 'webp'], selected: ['jpeg', 'png'], toggle: 'jpeg', want: ['png'] },
    { available: ['webp'], selected: ['webp'], toggle: 'webp', want: ['webp'] },
  ])('format selector: toggling $toggle in $selected gives $want', ({ available, selected, toggle, want }) => {
    expect(toggledSelection(available, selected, toggle)).toEqual(want);
  });

  it.each([
    ['/in/photo.final.jpg', 'webp', null, '/in/photo.final_optimized.webp'],
    ['/in/noext', 'png', null, '/in/noext_optimized.png'],
    ['/in.d/noext', 'png', null, '/in.d/noext_optimized.png'],
    ['/in/a.jpg', 'webp', 'D:\\out', 'D:\\out\\a_optimized.webp'],
    ['C:\\in\\a.jpg', 'webp', '/out/', '/out/a_optimized.webp'],
  ])('output base of %s as %s in %s', (input, ext, dir, want) => {
    expect(outputBasePath(input, ext, dir)).toBe(want);
  });

  it('adds PNG when the background is removed without a transparent format, and says so for 5 seconds', async () => {
    settingsBackend(storedSettings());
    const { page } = createPage();
    page.panel.selectedFormats = ['jpeg'];
    page.panel.backgroundEffect = 'remove';
    flushSync();
    expect(page.panel.selectedFormats).toEqual(['jpeg', 'png']);
    expect(page.messages.infoNotice).toBe('PNG format automatically added (required for transparency)');
    page.panel.selectedFormats = ['jpeg'];
    flushSync();
    expect(page.panel.selectedFormats).toEqual(['jpeg', 'png']);
    await vi.advanceTimersByTimeAsync(5000);
    expect(page.messages.infoNotice).toBe('');
    page.panel.selectedFormats = ['WEBP'];
    flushSync();
    expect(page.panel.selectedFormats).toEqual(['WEBP']);
  });

  it.each([
    { mode: 'max-width', width: 1600, factor: 4, warn: true },
    { mode: 'max-width', width: 3200, factor: 4, warn: false },
    { mode: 'none', width: 1600, factor: 2, warn: false },
  ])('upscaling with sizing $mode at $width px warns: $warn', ({ mode, width, factor, warn }) => {
    settingsBackend(storedSettings());
    const { page } = createPage();
    page.panel.upscaleEnabled = true;
    page.panel.upscaleFactor = factor;
    page.panel.sizingMode = mode as never;
    page.panel.maxWidth = width;
    flushSync();
    expect(page.messages.warningNotice !== '').toBe(warn);
  });

  it('turns the AI tools and the watermark off when icons are generated, and leaves them off afterwards', () => {
    settingsBackend(storedSettings());
    const { page } = createPage();
    Object.assign(page.panel, { upscaleEnabled: true, privacyBlurEnabled: true, watermarkEnabled: true, backgroundEffect: 'blur', smartFilterEnabled: true });
    page.panel.setIconGeneration(true);
    page.panel.setIconGeneration(false);
    expect([page.panel.upscaleEnabled, page.panel.privacyBlurEnabled, page.panel.watermarkEnabled, page.panel.backgroundEffect, page.panel.smartFilterEnabled]).toEqual([false, false, false, 'none', true]);
    page.panel.toggleIconSize(256, true);
    page.panel.toggleIconSize(16, true);
    expect(page.panel.iconSizes).toEqual([256, 16]);
  });

  it('smart filter: narrows the queue to matches ignoring case, drops emptied cards, and restores when turned off', async () => {
    const dogs = new Set(['/q/2.jpg', '/q/4.jpg', '/c/dog.jpg']);
    settingsBackend(storedSettings(), {
      yolox_s_detect: (a) => {
        if (a.inputPath === '/q/5.jpg') throw 'Task error: decode failed';
        return dogs.has(String(a.inputPath)) ? [{ class_name: 'Dog' }] : [{ class_name: 'cat' }];
      },
    });
    const { page } = createPage();
    page.queue.append(['/q/1.jpg', '/q/2.jpg', '/q/3.jpg', '/q/4.jpg', '/q/5.jpg']);
    page.queue.folderBatches = [
      { id: 'c', folderPath: 'c', fullFolderPath: '/c', fileCount: 2, extensions: [], status: 'pending', processed: 0, succeeded: 0, failed: 0, filePaths: ['/c/dog.jpg', '/c/cat.jpg'] },
      { id: 'd', folderPath: 'd', fullFolderPath: '/d', fileCount: 1, extensions: [], status: 'pending', processed: 0, succeeded: 0, failed: 0, filePaths: ['/d/cat.jpg'] },
    ];
    page.panel.selectedObjectClasses = ['dog'];
    page.panel.setSmartCrop(true);
    await page.filter.setSmartFilter(true);
    await settle();
    expect(page.queue.items.map((q) => q.inputPath)).toEqual(['/q/2.jpg', '/q/4.jpg']);
    expect(page.queue.folderBatches.map((b) => [b.id, b.fileCount])).toEqual([['c', 1]]);
    expect(page.filter.filtering).toBe(false);

    await page.filter.setSmartFilter(false);
    expect(page.queue.items).toHaveLength(5);
    expect(page.queue.folderBatches.map((b) => [b.id, b.fileCount])).toEqual([['c', 2], ['d', 1]]);
    expect([page.queue.unfilteredItems.length, page.queue.unfilteredFolderBatches.length, page.panel.smartCropEnabled]).toEqual([0, 0, false]);
  });

  it('smart filter: a cancel puts the lists back as they were', async () => {
    let calls = 0;
    settingsBackend(storedSettings(), {
      yolox_s_detect: () => {
        calls++;
        if (calls === 3) page.filter.cancelRequested = true;
        return [];
      },
    });
    const { page } = createPage();
    page.queue.append(['/1.jpg', '/2.jpg', '/3.jpg', '/4.jpg', '/5.jpg']);
    page.panel.selectedObjectClasses = ['dog'];
    await page.filter.setSmartFilter(true);
    expect(calls).toBe(3);
    expect(page.queue.items).toHaveLength(5);
  });

  it.each([
    {
      name: 'nothing else',
      action: async () => {},
      want: { items: ['/q/cat.jpg', '/q/dog.jpg'], cards: ['/c/cat.jpg', '/c/cat2.jpg'], error: '' },
    },
    {
      name: 'a file added',
      action: (page: PageState) => page.queue.addFiles(),
      want: { items: ['/q/cat.jpg', '/q/dog.jpg', '/n/dog.jpg'], cards: ['/c/cat.jpg', '/c/cat2.jpg'], error: '' },
    },
    {
      name: 'a file removed',
      action: async (page: PageState) => page.queue.remove(page.queue.items.find((q) => q.inputPath === '/q/dog.jpg')!.id),
      want: { items: ['/q/cat.jpg'], cards: ['/c/cat.jpg', '/c/cat2.jpg'], error: '' },
    },
    {
      name: 'a folder added',
      action: (page: PageState) => page.queue.addFolder().then(() => page.queue.confirmFolder()),
      folder: '/f',
      want: { items: ['/q/cat.jpg', '/q/dog.jpg'], cards: ['/c/cat.jpg', '/c/cat2.jpg', '/f/x.jpg'], error: '' },
    },
    {
      name: 'the folder the filter hid wholly added again',
      action: (page: PageState) => page.queue.addFolder().then(() => page.queue.confirmFolder()),
      folder: '/c',
      want: { items: ['/q/cat.jpg', '/q/dog.jpg'], cards: ['/c/cat.jpg', '/c/cat2.jpg'], error: 'This folder has already been added to the queue' },
    },
  ])('smart filter: turned off after $name while it narrowed the queue, it brings the queue back as it is now', async ({ action, folder, want }) => {
    settingsBackend(storedSettings(), {
      yolox_s_detect: (a) => (String(a.inputPath).includes('dog') ? [{ class_name: 'dog' }] : []),
      'plugin:dialog|open': (a) => ((a.options as { directory?: boolean }).directory ? folder : ['/n/dog.jpg', '/n/cat.jpg']),
      scan_directory: () => ({ files: [{ path: `${folder}/x.jpg` }], total_count: 1, total_size_bytes: 0, filtered_count: 1 }),
    });
    const { page } = createPage();
    page.queue.append(['/q/cat.jpg', '/q/dog.jpg']);
    page.queue.folderBatches = [
      { id: 'c', folderPath: 'c', fullFolderPath: '/c', fileCount: 2, extensions: [], status: 'pending', processed: 0, succeeded: 0, failed: 0, filePaths: ['/c/cat.jpg', '/c/cat2.jpg'] },
    ];
    page.panel.selectedObjectClasses = ['cat'];
    await page.filter.setSmartFilter(true);
    page.panel.selectedObjectClasses = ['dog'];
    await page.filter.redetect();
    expect(page.queue.items.map((q) => q.inputPath)).toEqual(['/q/dog.jpg']);
    expect(page.queue.folderBatches).toEqual([]);

    await action(page);
    await settle();
    expect(page.messages.errorMessage).toBe(want.error);
    await page.filter.setSmartFilter(false);
    await settle();
    expect(page.queue.items.map((q) => q.inputPath)).toEqual(want.items);
    expect(page.queue.folderBatches.flatMap((b) => b.filePaths)).toEqual(want.cards);
    // Entries come back as they are now, not as they were when the filter set them aside.
    expect(page.queue.items.filter((q) => q.loadingThumbnail || !q.thumbnailPath)).toEqual([]);
  });

  it('object classes: Select All appends the missing ones in order; the thumbnail note names two and counts the rest', () => {
    const vehicles = OBJECT_CATEGORIES.find((c) => c.key === 'vehicles')!.classes;
    expect(selectAll(['car'], vehicles)).toEqual(['car', 'bicycle', 'motorcycle', 'airplane', 'bus', 'train', 'truck', 'boat']);
    expect(focusSummary(['person', 'dog', 'cat', 'car'])).toBe('person, dog +2');
    expect(focusSummary(['person'])).toBe('person');
    expect(focusSummary(['person', 'dog', 'cat'], '、')).toBe('person、dog +1');
    expect(OBJECT_CATEGORIES.flatMap((c) => c.classes)).toHaveLength(80);
  });
});
