import { flushSync } from 'svelte';
import { describe, expect, it } from 'vitest';
import { settingsBackend, storedSettings } from '../../test/fakeBridge';
import { createPage, settle } from '../../test/page.svelte';
import type { BatchItem } from '../types';
import type { FolderBatch } from '../queue';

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
      ['failed', 'Cancelled'],
    ]);
    expect(page.queue.items[0].finalDimensions).toEqual([1600, 1200]);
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
      ['failed', 1, 0, 1],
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
    expect([page.run.processedFiles, page.run.currentFile, page.run.currentFileStage, page.run.currentTile, page.run.totalTiles, page.run.fileProgress, page.run.processButtonPercent]).toEqual([
      1, 'b.jpg', 'ai_upscaling', 3, 12, 0.25, 25,
    ]);
    page.dispose();
    expect(bridge.listenerCount('batch-progress')).toBe(0);
  });
});
