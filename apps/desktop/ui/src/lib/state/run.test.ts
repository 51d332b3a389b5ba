import { flushSync } from 'svelte';
import { describe, expect, it } from 'vitest';
import { settingsBackend, storedSettings } from '../../test/fakeBridge';
import { createPage, settle } from '../../test/page.svelte';
import type { BatchItem } from '../types';
import type { FolderBatch } from '../queue';
import { translate } from '../i18n';
import { statusLine } from '../progress';

const card = (id: string, status: FolderBatch['status'], paths: string[]): FolderBatch => ({
  id,
  folderPath: id,
  fullFolderPath: `/${id}`,
  fileCount: paths.length,
  extensions: ['jpg'],
  status,
  processed: 0,
  succeeded: 0,
  failed: 0,
  filePaths: paths,
});

const ok = (path: string) => ({ Ok: { input_path: path, output_paths: [], original_dimensions: [4032, 3024], final_dimensions: [1600, 1200], success: true } });

describe('processing run', () => {
  it('converts the individual files only, in one call, writing each result back to its tile', async () => {
    const { bridge } = settingsBackend(storedSettings(), {
      generate_unique_output_path: (a) => String(a.basePath).replace('.webp', '_1.webp'),
      convert_files_with_progress: (a) => {
        const items = a.items as BatchItem[];
        return { total: 3, successes: 1, failures: 2, results: [ok(items[0].input_path), { Err: '' }, { Err: 'Cancelled' }] };
      },
    });
    const { page } = createPage();
    page.queue.append(['/in/a.jpg', 'C:\\pics\\b.png', '/in/c']);
    page.queue.folderBatches = [card('f', 'pending', ['/f/x.jpg'])];
    page.panel.selectedFormats = ['webp', 'png'];
    await page.run.process();
    await settle();

    const calls = bridge.calls.map((c) => c.command).filter((c) => !c.startsWith('get_thumbnail') && c !== 'get_format_capabilities');
    expect(calls).toEqual([
      'start_system_monitoring',
      'generate_unique_output_path',
      'generate_unique_output_path',
      'generate_unique_output_path',
      'reset_cancel',
      'convert_files_with_progress',
      'stop_system_monitoring',
    ]);
    const items = bridge.callsOf('convert_files_with_progress')[0].args.items as BatchItem[];
    expect(items.map((i) => i.output_path)).toEqual(['/in/a_optimized_1.webp', 'C:\\pics\\b_optimized_1.webp', '/in/c_optimized_1.webp']);
    expect(items.every((i) => JSON.stringify(i.target_formats) === '["webp","png"]')).toBe(true);
    expect(Object.keys(items[0])).toHaveLength(23);

    expect(page.queue.items.map((q) => [q.status, q.error ?? null])).toEqual([
      ['completed', null],
      ['failed', 'Failed'],
      ['cancelled', null],
    ]);
    expect(page.queue.items[0].finalDimensions).toEqual([1600, 1200]);
    expect(page.run.cancelledCount).toBe(1);
    expect(page.queue.folderBatches[0].status).toBe('pending');
    expect(page.run.outputFolder).toBe('/in');
    expect([page.run.isProcessing, page.run.progressOpen]).toEqual([false, true]);

    page.run.reprocess();
    expect(page.queue.items.every((q) => q.status === 'pending' && !q.error && !q.finalDimensions)).toBe(true);
    expect(page.queue.items[0].originalDimensions).toEqual([4032, 3024]);
    expect(page.run.progressOpen).toBe(false);
  });

  it('builds each item from the panel settings', async () => {
    settingsBackend(storedSettings());
    const { page } = createPage();
    Object.assign(page.panel, {
      sizingMode: 'target-resize',
      targetResizeWidth: null,
      watermarkEnabled: true,
      watermarkPath: '',
      smartCropEnabled: true,
      smartThumbnailsEnabled: true,
      smartFilterEnabled: true,
      selectedObjectClasses: ['dog'],
      faceConfidence: 60,
      backgroundRemovalThreshold: 30,
      iconGenerationEnabled: true,
      iconSizes: [256, 16],
      iconTransparency: 'white',
    });
    const item = page.run.batchItem('/a.jpg', '/a_optimized.webp');
    expect(item).toMatchObject({
      target_width: null,
      max_width: null,
      watermark: null,
      ai_smart_crop: false,
      ai_face_confidence: 0.6,
      ai_background_removal_threshold: 0.3,
      ai_upscale_factor: 2,
      icon_generation: { enabled: true, sizes: [256, 16], transparency_mode: 'white' },
      thumbnail_config: { enabled: true, max_width: 400, max_height: 400, use_smart_focus: true, focus_object_classes: ['dog'] },
    });
    page.panel.sizingMode = 'max-width';
    page.panel.watermarkPath = '/logo.png';
    expect(page.run.batchItem('/a.jpg', '/o').max_width).toBe(1600);
    expect(page.run.batchItem('/a.jpg', '/o').watermark).toEqual({ image_path: '/logo.png', position: 'bottom-right', opacity: 80, scale_percent: 20 });
  });

  it('converts folder cards in order, skipping completed ones and stopping after a cancelled card', async () => {
    let call = 0;
    const { bridge } = settingsBackend(storedSettings(), {
      filter_files_by_objects: (a) => (a.paths as string[]).filter((p) => p.includes('dog')),
      convert_files_with_progress: (a) => {
        call++;
        const items = a.items as BatchItem[];
        const results = call === 1 ? items.map((i) => ok(i.input_path)) : items.map(() => ({ Err: 'Cancelled' }));
        return { total: items.length, successes: 0, failures: 0, results };
      },
    });
    const { page } = createPage();
    page.queue.folderBatches = [
      card('a', 'completed', ['/a/1.jpg']),
      card('b', 'failed', ['/b/dog1.jpg', '/b/cat.jpg', '/b/dog2.jpg']),
      card('c', 'pending', ['/c/dog.jpg']),
      card('d', 'pending', ['/d/dog.jpg']),
    ];
    page.panel.smartFilterEnabled = true;
    page.panel.selectedObjectClasses = ['dog'];
    page.panel.useCustomOutputDir = true;
    page.panel.customOutputDir = '/out/';
    await page.run.process();
    await settle();

    const converted = bridge.callsOf('convert_files_with_progress').map((c) => (c.args.items as BatchItem[]).map((i) => i.input_path));
    expect(converted).toEqual([['/b/dog1.jpg', '/b/dog2.jpg'], ['/c/dog.jpg']]);
    expect(bridge.callsOf('convert_files_with_progress')[0].args.items).toMatchObject([{ output_path: '/out/dog1_optimized.webp' }, {}]);
    expect(bridge.callsOf('reset_cancel')).toHaveLength(2);
    expect(page.queue.folderBatches.map((b) => [b.status, b.processed, b.succeeded, b.failed])).toEqual([
      ['completed', 0, 0, 0],
      ['completed', 2, 2, 0],
      ['cancelled', 0, 0, 0],
      ['pending', 0, 0, 0],
    ]);
    expect(page.messages.errorMessage).toBe('Processing cancelled by user');
    // The first card was skipped, so the output folder was never set.
    expect(page.run.outputFolder).toBe('');
  });

  it('reports a failed call as the run\'s error and keeps the entries as they were', async () => {
    settingsBackend(storedSettings(), {
      convert_files_with_progress: () => {
        throw 'Batch task error: worker gone';
      },
      generate_unique_output_path: () => {
        throw 'Invalid path';
      },
    });
    const { page } = createPage();
    page.queue.append(['/x/a.jpg']);
    await page.run.process();
    expect(page.messages.errorMessage).toBe('Quick processing failed: Batch task error: worker gone');
    expect(page.queue.items[0].status).toBe('pending');
    expect(page.run.isProcessing).toBe(false);
  });

  it('moves the figures and the button percentage with each progress event', async () => {
    const { bridge } = settingsBackend(storedSettings());
    const { page } = createPage();
    await page.start();
    page.run.totalFiles = 4;
    bridge.emit('batch-progress', { processed: 1, total: 4, successes: 1, failures: 0, current_file: 'b.jpg', stage: 'ai_upscaling', current_tile: 3, total_tiles: 12, file_progress: 0.25 });
    flushSync();
    const r = page.run;
    // The button counts the files done (1 of 4), not the file under way.
    expect([r.processedFiles, r.currentFile, r.currentFileStage, r.currentTile, r.totalTiles, r.fileProgress, r.processButtonPercent]).toEqual([
      1, 'b.jpg', 'ai_upscaling', 3, 12, 0.25, 25,
    ]);
    page.dispose();
    expect(bridge.listenerCount('batch-progress')).toBe(0);
  });

  // Each step: one event, then the counter and the status line as the dialog shows them.
  it.each([
    {
      name: 'a finished file is counted once, so the line stays below 100 until the last one',
      total: 10,
      steps: [
        [{ processed: 8, file_progress: 0.5 }, 8, '85.0'],
        [{ processed: 9, file_progress: 1 }, 9, '90.0'],
        [{ processed: 9, file_progress: 0.9999 }, 9, '99.9'],
        [{ processed: 10, file_progress: 1 }, 10, '100.0'],
      ],
    },
    {
      name: 'a new file starting at 0 does not take the run back',
      total: 2,
      steps: [
        [{ processed: 0, file_progress: 0.5 }, 0, '25.0'],
        [{ processed: 1, file_progress: 1 }, 1, '50.0'],
        [{ processed: 1, file_progress: 0 }, 1, '50.0'],
        [{ processed: 1, file_progress: 0.5 }, 1, '75.0'],
      ],
    },
    {
      name: 'the button counts whole files only: 0 % while the first of 42 is half done',
      total: 42,
      steps: [
        [{ processed: 0, file_progress: 0.5 }, 0, '1.1'],
        [{ processed: 21, file_progress: 1 }, 21, '50.0'],
      ],
    },
    {
      name: 'a late event from another worker lowers nothing',
      total: 5,
      steps: [
        [{ processed: 3, successes: 3, file_progress: 0.2 }, 3, '64.0'],
        [{ processed: 2, successes: 2, file_progress: 0.8 }, 3, '64.0'],
        [{ processed: 4, successes: 4, file_progress: 1 }, 4, '80.0'],
      ],
    },
  ])('progress: $name', async ({ total, steps }) => {
    const { bridge } = settingsBackend(storedSettings());
    const { page } = createPage();
    await page.start();
    page.run.totalFiles = total;
    let lastButton = 0;
    for (const [event, processed, percent] of steps as [Record<string, number>, number, string][]) {
      bridge.emit('batch-progress', { total, successes: 0, failures: 0, current_file: 'x.jpg', ...event });
      flushSync();
      const r = page.run;
      expect(r.processedFiles).toBe(processed);
      const figures = { totalFiles: r.totalFiles, processedFiles: r.processedFiles, fileProgress: r.fileProgress, cancelRequested: false, isFinished: false, failedCount: 0, cancelledCount: 0 };
      expect(statusLine(figures, translate)).toBe(`Processing... ${percent}%`);
      expect(r.processButtonPercent).toBeGreaterThanOrEqual(lastButton);
      expect(r.processButtonPercent).toBe(Math.round((processed / total) * 100));
      lastButton = r.processButtonPercent;
    }
  });

  it('counts a run over several cards as one, shows each card its own count while it runs, and says what a cancelled card wrote', async () => {
    const seen: string[] = [];
    let call = 0;
    const { bridge } = settingsBackend(storedSettings(), {
      convert_files_with_progress: (a) => {
        call++;
        const items = a.items as BatchItem[];
        const n = items.length;
        if (call === 1) {
          bridge.emit('batch-progress', { total: n, processed: 1, successes: 1, failures: 0, current_file: 'x', file_progress: 1 });
          flushSync();
          seen.push(`${page.run.processedFiles}/${page.run.totalFiles} card ${page.queue.folderBatches[0].processed}/${page.queue.folderBatches[0].fileCount}`);
          return { total: n, successes: n, failures: 0, results: items.map((i) => ok(i.input_path)) };
        }
        bridge.emit('batch-progress', { total: n, processed: 2, successes: 1, failures: 1, current_file: 'y', file_progress: 1 });
        flushSync();
        seen.push(`${page.run.processedFiles}/${page.run.totalFiles} card ${page.queue.folderBatches[1].processed}/${page.queue.folderBatches[1].fileCount}`);
        return { total: n, successes: 1, failures: 3, results: [ok(items[0].input_path), { Err: 'Decode error' }, { Err: 'Cancelled' }, { Err: 'Cancelled' }] };
      },
    });
    const { page } = createPage();
    await page.start();
    page.queue.folderBatches = [card('a', 'pending', ['/a/1.jpg', '/a/2.jpg']), card('b', 'pending', ['/b/1.jpg', '/b/2.jpg', '/b/3.jpg', '/b/4.jpg'])];
    await page.run.process();
    await settle();
    expect(seen).toEqual(['1/6 card 1/2', '4/6 card 2/4']);
    expect(page.queue.folderBatches.map((b) => [b.status, b.processed, b.succeeded, b.failed, b.cancelled])).toEqual([
      ['completed', 2, 2, 0, 0],
      ['cancelled', 2, 1, 1, 2],
    ]);
    expect([page.run.processedFiles, page.run.successCount, page.run.failedCount, page.run.cancelledCount]).toEqual([4, 3, 1, 2]);
  });
});
