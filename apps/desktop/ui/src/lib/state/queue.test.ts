import { flushSync } from 'svelte';
import { describe, expect, it } from 'vitest';
import { FakeBridge, settingsBackend, storedSettings } from '../../test/fakeBridge';
import { createPage, settle } from '../../test/page.svelte';

/** Preview requests that answer only when the test releases them, to watch the in-flight limit. */
function heldPreviews() {
  const pending: { path: string; resolve: (url: string) => void }[] = [];
  let peak = 0;
  let running = 0;
  const handler = (args: Record<string, unknown>) =>
    new Promise<string>((resolve) => {
      running++;
      peak = Math.max(peak, running);
      pending.push({
        path: String(args.path),
        resolve: (url) => {
          running--;
          resolve(url);
        },
      });
    });
  return { handler, pending, peak: () => peak };
}

const files = (n: number, dir = '/photos') => Array.from({ length: n }, (_, i) => `${dir}/img${String(i + 1).padStart(2, '0')}.jpg`);

describe('conversion queue', () => {
  it('pages 30 files by 24, loading at most four previews at a time, and loads the next page on demand', async () => {
    const previews = heldPreviews();
    const { bridge } = settingsBackend(storedSettings(), {
      'plugin:dialog|open': () => files(30),
      get_thumbnail_data_url: previews.handler,
    });
    const { page } = createPage();
    await page.queue.addFiles();
    await settle();

    expect(page.queue.items).toHaveLength(30);
    expect(bridge.callsOf('plugin:dialog|open')[0].args).toMatchObject({ options: { title: 'Add Files', multiple: true } });
    expect(page.queue.items.slice(0, 24).every((q) => q.loadingThumbnail)).toBe(true);
    expect(page.queue.items.slice(24).some((q) => q.loadingThumbnail)).toBe(false);
    expect(previews.pending).toHaveLength(4);

    while (previews.pending.length > 0) {
      previews.pending.shift()!.resolve('data:image/jpeg;base64,AA');
      await settle();
    }
    expect(previews.peak()).toBe(4);
    expect(bridge.callsOf('get_thumbnail_data_url').map((c) => c.args.path)).toEqual(files(24));
    expect(bridge.callsOf('get_thumbnail_data_url').every((c) => c.args.maxSize === 80)).toBe(true);
    expect(page.queue.items.slice(0, 24).every((q) => q.thumbnailPath === 'data:image/jpeg;base64,AA' && !q.loadingThumbnail)).toBe(true);

    page.queue.showNext();
    await settle();
    expect(page.queue.visibleCount).toBe(48);
    while (previews.pending.length > 0) {
      previews.pending.shift()!.resolve('data:x');
      await settle();
    }
    expect(bridge.callsOf('get_thumbnail_data_url').map((c) => c.args.path)).toEqual(files(30));

    // Removing every entry starts paging from the top again.
    for (const q of [...page.queue.items]) page.queue.remove(q.id);
    flushSync();
    expect(page.queue.visibleCount).toBe(24);
  });

  it('starts no preview while a run converts; the waiting ones follow in order when it ends', async () => {
    const previews = heldPreviews();
    let endRun: (answer: unknown) => void = () => {};
    const { bridge } = settingsBackend(storedSettings(), {
      get_thumbnail_data_url: previews.handler,
      generate_unique_output_path: (a) => String(a.basePath),
      convert_files_with_progress: () => new Promise((resolve) => (endRun = resolve)),
    });
    const { page } = createPage();
    page.queue.append(files(10));
    await settle();
    expect(previews.pending).toHaveLength(4);

    const run = page.run.process();
    await settle();
    expect(bridge.callsOf('convert_files_with_progress')).toHaveLength(1);
    // The four in flight finish; none starts in their place while the run goes on.
    while (previews.pending.length > 0) {
      previews.pending.shift()!.resolve('data:x');
      await settle();
    }
    expect(bridge.callsOf('get_thumbnail_data_url')).toHaveLength(4);

    endRun({ total: 10, successes: 0, failures: 0, results: [] });
    await run;
    await settle();
    expect(previews.pending.map((p) => p.path)).toEqual(files(8).slice(4));
    while (previews.pending.length > 0) {
      previews.pending.shift()!.resolve('data:x');
      await settle();
    }
    expect(bridge.callsOf('get_thumbnail_data_url').map((c) => c.args.path)).toEqual(files(10));
    expect(page.queue.items.every((q) => q.thumbnailPath === 'data:x' && !q.loadingThumbnail)).toBe(true);
  });

  it('skips files already queued individually or inside a folder card, and a failed preview keeps its reason', async () => {
    const { bridge } = settingsBackend(storedSettings(), {
      get_thumbnail_data_url: (a) => {
        if (String(a.path).endsWith('bad.jpg')) throw 'Failed to load image: bad';
        return 'data:ok';
      },
    });
    const { page } = createPage();
    page.queue.folderBatches = [
      { id: 'c', folderPath: 'f', fullFolderPath: '/f', fileCount: 1, extensions: ['jpg'], status: 'pending', processed: 0, succeeded: 0, failed: 0, filePaths: ['/f/in-card.jpg'] },
    ];
    page.queue.append(['/a.jpg', '/bad.jpg']);
    page.queue.append(['/a.jpg', '/f/in-card.jpg', '/b.jpg', '/b.jpg']);
    await settle();
    expect(page.queue.items.map((q) => q.inputPath)).toEqual(['/a.jpg', '/bad.jpg', '/b.jpg']);
    const bad = page.queue.items.find((q) => q.inputPath === '/bad.jpg')!;
    expect([bad.loadingThumbnail, bad.thumbnailPath, bad.previewError]).toEqual([false, '', 'Failed to load image: bad']);
    expect(bridge.callsOf('get_thumbnail_data_url')).toHaveLength(3);

    // A removed file, or one whose card is gone, can be added again.
    page.queue.remove(bad.id);
    page.queue.folderBatches = [];
    page.queue.append(['/bad.jpg', '/f/in-card.jpg', '/a.jpg']);
    expect(page.queue.items.map((q) => q.inputPath)).toEqual(['/a.jpg', '/b.jpg', '/bad.jpg', '/f/in-card.jpg']);
  });

  it.each([
    {
      name: 'a new folder becomes one card with the chosen types',
      scan: ['/pics/a.jpg', '/pics/sub/b.png'],
      before: () => {},
      error: '',
      cards: 1,
      dialogOpen: false,
    },
    {
      name: 'the same folder twice is refused',
      scan: ['/pics/a.jpg'],
      before: (p: any) => (p.queue.folderBatches = [{ id: 'x', folderPath: 'pics', fullFolderPath: '/pics', fileCount: 1, extensions: [], status: 'pending', processed: 0, succeeded: 0, failed: 0, filePaths: ['/other.jpg'] }]),
      error: 'This folder has already been added to the queue',
      cards: 1,
      dialogOpen: false,
    },
    {
      name: 'a folder whose files are all queued already is refused',
      scan: ['/pics/a.jpg'],
      before: (p: any) => p.queue.append(['/pics/a.jpg']),
      error: 'All files in this folder are already in the queue',
      cards: 0,
      dialogOpen: false,
    },
    {
      name: 'a scan that finds nothing keeps the dialog open',
      scan: [],
      before: () => {},
      error: 'No images of selected types found in folder',
      cards: 0,
      dialogOpen: true,
    },
  ])('$name', async ({ scan, before, error, cards, dialogOpen }) => {
    const { bridge } = settingsBackend(storedSettings(), {
      'plugin:dialog|open': () => '/pics',
      scan_directory: () => ({ files: scan.map((path) => ({ path })), total_count: scan.length, total_size_bytes: 0, filtered_count: scan.length }),
    });
    const { page } = createPage();
    before(page);
    await page.queue.addFolder();
    expect(page.queue.folderDialogOpen).toBe(true);
    page.queue.folderTypeOptions = page.queue.folderTypeOptions.map((o) => ({ ...o, checked: o.value === 'png' || o.value === 'gif' }));
    await page.queue.confirmFolder();

    expect(bridge.callsOf('plugin:dialog|open')[0].args).toEqual({ options: { title: 'Choose Folder', directory: true, multiple: false } });
    expect(bridge.callsOf('scan_directory')[0].args).toEqual({
      directory: '/pics',
      filters: { extensions: ['png', 'gif'], include_subdirectories: true, min_file_size_kb: null, max_file_size_kb: null },
    });
    expect(localStorage.getItem('tarnwick.folder_exts_selected')).toBe('["png","gif"]');
    expect(page.messages.errorMessage).toBe(error);
    expect(page.queue.folderBatches.filter((b) => b.fullFolderPath === '/pics')).toHaveLength(cards);
    expect(page.queue.folderDialogOpen).toBe(dialogOpen);
    if (cards && !error) {
      const card = page.queue.folderBatches[0];
      expect([card.folderPath, card.fileCount, card.extensions, card.status]).toEqual(['pics', 2, ['png', 'gif'], 'pending']);
      expect(page.queue.items).toHaveLength(0);
    }
  });

  it('restores the chosen folder types each time the dialog opens', async () => {
    localStorage.setItem('tarnwick.folder_exts_selected', '["png","gif"]');
    new FakeBridge({ 'plugin:dialog|open': () => '/pics' });
    const { page } = createPage();
    await page.queue.addFolder();
    expect(page.queue.folderTypeOptions.filter((o) => o.checked).map((o) => o.value)).toEqual(['png', 'gif']);
  });
});
