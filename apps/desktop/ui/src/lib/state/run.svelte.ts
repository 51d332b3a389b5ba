// A processing run: the queue's files, or else its folder cards one after
// another, sent to the back end with the panel's settings; the figures its
// progress events carry; and what the progress dialog's buttons do.

import { tick, untrack } from 'svelte';
import { errorText, invoke } from '../bridge';
import { error as logError, log, warn } from '../log';
import { folderOf, outputBasePath } from '../paths';
import type { QueueItem } from '../queue';
import type { BatchItem, BatchProgress, BatchResult, ItemResult } from '../types';
import type { Messages } from './messages.svelte';
import type { PanelState } from './panel.svelte';
import type { QueueState } from './queue.svelte';

export class RunState {
  isProcessing = $state(false);
  progressOpen = $state(false);
  cancelRequested = $state(false);
  processButtonPercent = $state(0);
  totalFiles = $state(0);
  processedFiles = $state(0);
  successCount = $state(0);
  failedCount = $state(0);
  /** Files of the run that the answer reports as never converted because of a cancel. */
  cancelledCount = $state(0);
  currentFile = $state('');
  currentFileStage = $state('');
  currentTile = $state(0);
  totalTiles = $state(0);
  /** The current file's share of the run, such that processed + share never goes back. */
  fileProgress = $state(0);
  outputFolder = $state('');

  // A run over several folder cards is one run to the user: the counts of the card
  // being converted are added to what the cards before it did.
  private before = { processed: 0, successes: 0, failures: 0 };
  private currentCard: string | null = null;

  constructor(
    private readonly panel: PanelState,
    private readonly queue: QueueState,
    private readonly messages: Messages,
  ) {}

  installRules(): void {
    // The progress dialog shows for the whole of a run.
    $effect(() => {
      if (this.isProcessing && !this.progressOpen) {
        untrack(() => {
          this.progressOpen = true;
          log('[PROGRESS] Opening progress modal because processing started');
        });
      }
    });
  }

  /** The `BatchItem` of one file; every item of a call carries the same settings. */
  batchItem(inputPath: string, outputPath: string): BatchItem {
    const p = this.panel;
    const watermark =
      p.watermarkEnabled && p.watermarkPath
        ? { image_path: p.watermarkPath, position: p.watermarkPosition, opacity: p.watermarkOpacity, scale_percent: p.watermarkScale }
        : null;
    const target = p.sizingMode === 'target-resize' && p.targetResizeWidth ? Number(p.targetResizeWidth) : null;
    return {
      input_path: inputPath,
      output_path: outputPath,
      target_formats: [...p.selectedFormats],
      quality: p.quality,
      max_width: p.sizingMode === 'max-width' && p.maxWidth ? Number(p.maxWidth) : null,
      max_height: null,
      target_width: target,
      target_height: null,
      preserve_exif: p.preserveExif,
      auto_rotate: p.autoRotate,
      transparency_mode: p.transparencyMode,
      watermark,
      ai_upscale: p.upscaleEnabled,
      ai_upscale_factor: p.upscaleFactor,
      ai_background_effect: p.backgroundEffect,
      ai_blur_strength: p.blurStrength,
      ai_smart_crop: p.smartCropEnabled && !p.smartThumbnailsEnabled,
      ai_privacy_blur: p.privacyBlurEnabled,
      ai_privacy_blur_strength: p.privacyBlurStrength,
      ai_face_confidence: p.faceConfidence / 100,
      ai_background_removal_threshold: p.backgroundRemovalThreshold / 100,
      icon_generation: { enabled: p.iconGenerationEnabled, sizes: [...p.iconSizes], transparency_mode: p.iconTransparency },
      thumbnail_config: p.smartThumbnailsEnabled
        ? {
            enabled: true,
            max_width: p.thumbnailMaxWidth,
            max_height: p.thumbnailMaxHeight,
            use_smart_focus: p.objectFilterActive,
            focus_object_classes: p.smartFilterEnabled ? [...p.selectedObjectClasses] : [],
          }
        : null,
    };
  }

  /** The output path of one file: the base name made unique by the back end. */
  async outputPath(inputPath: string): Promise<string> {
    const extension = this.panel.selectedFormats[0] ?? 'webp';
    const custom = this.panel.customFolder();
    const base = outputBasePath(inputPath, extension, custom);
    if (custom) this.queue.lastOutputFolder = custom;
    else {
      const folder = folderOf(inputPath);
      if (folder) this.queue.lastOutputFolder = folder;
    }
    try {
      return await invoke<string>('generate_unique_output_path', { basePath: base });
    } catch (e) {
      warn('[OUTPUT] Failed to generate unique path, using base path:', e);
      return base;
    }
  }

  private async buildItems(paths: string[]): Promise<BatchItem[]> {
    const outputs = await Promise.all(paths.map((p) => this.outputPath(p)));
    return paths.map((p, i) => this.batchItem(p, outputs[i]));
  }

  /** Resets the figures for a run of `total` files. */
  private beginRun(total: number): void {
    this.totalFiles = total;
    this.processedFiles = 0;
    this.successCount = 0;
    this.failedCount = 0;
    this.cancelledCount = 0;
    this.fileProgress = 0;
    this.currentFile = '';
    this.before = { processed: 0, successes: 0, failures: 0 };
    this.currentCard = null;
  }

  private async runCall(items: BatchItem[]): Promise<BatchResult> {
    this.before = { processed: this.processedFiles, successes: this.successCount, failures: this.failedCount };
    this.fileProgress = 0;
    this.currentFile = '';
    this.progressOpen = true;
    await tick();
    this.cancelRequested = false;
    try {
      await invoke('reset_cancel');
    } catch {
      // A stale cancel flag only makes the run stop early; the run still answers.
    }
    return invoke<BatchResult>('convert_files_with_progress', { items });
  }

  async process(): Promise<void> {
    if (this.isProcessing || !this.queue.hasWork) return;
    this.isProcessing = true;
    this.queue.holdPreviews(true);
    this.messages.errorMessage = '';
    this.processButtonPercent = 0;
    try {
      await invoke('start_system_monitoring');
    } catch (e) {
      warn('Failed to start system monitoring:', e);
    }
    try {
      if (this.queue.items.length > 0) await this.processFiles();
      else await this.processFolders();
    } finally {
      this.isProcessing = false;
      this.queue.holdPreviews(false);
      try {
        await invoke('stop_system_monitoring');
      } catch (e) {
        warn('Failed to stop system monitoring:', e);
      }
    }
  }

  private async processFiles(): Promise<void> {
    const q = this.queue;
    this.outputFolder = this.panel.customFolder() ?? folderOf(q.items[0]?.inputPath ?? '');
    log('[PROCESS] Starting conversion of', q.items.length, 'files');
    this.beginRun(q.items.length);
    try {
      const items = await this.buildItems(q.items.map((item) => item.inputPath));
      const answer = await this.runCall(items);
      if (Array.isArray(answer?.results)) {
        const results = answer.results;
        q.items = q.items.map((item, i) => (i < results.length ? withResult(item, results[i]) : item));
        this.cancelledCount = results.filter(isCancelled).length;
      }
    } catch (e) {
      this.messages.errorMessage = `Quick processing failed: ${errorText(e)}`;
    }
  }

  private async processFolders(): Promise<void> {
    const q = this.queue;
    const cards = [...q.folderBatches];
    this.beginRun(cards.filter((c) => c.status !== 'completed').reduce((n, c) => n + c.filePaths.length, 0));
    for (let index = 0; index < cards.length; index++) {
      const card = q.folderBatches.find((b) => b.id === cards[index].id);
      if (!card || card.status === 'completed') continue;
      if (index === 0) this.outputFolder = this.panel.customFolder() ?? folderOf(card.filePaths[0] ?? '');
      q.patchCard(card.id, { status: 'processing', processed: 0, succeeded: 0, failed: 0, cancelled: 0 });
      let paths = card.filePaths;
      if (this.panel.objectFilterActive) {
        try {
          paths = await invoke<string[]>('filter_files_by_objects', { paths, classes: [...this.panel.selectedObjectClasses] });
        } catch (e) {
          warn('Object filter failed, proceeding without filtering:', e);
        }
        // Files the filter left out are not part of the run.
        this.totalFiles = Math.max(this.processedFiles, this.totalFiles - (card.filePaths.length - paths.length));
      }
      let cancelled = false;
      this.currentCard = card.id;
      try {
        const items = await this.buildItems(paths);
        const answer = await this.runCall(items);
        if (Array.isArray(answer?.results)) {
          const ok = answer.results.filter((r) => 'Ok' in r).length;
          const skipped = answer.results.filter(isCancelled).length;
          cancelled = this.cancelRequested || skipped > 0;
          this.cancelledCount += skipped;
          const done = answer.results.length - skipped;
          q.patchCard(card.id, {
            processed: done,
            succeeded: ok,
            failed: done - ok,
            cancelled: skipped,
            status: cancelled ? 'cancelled' : 'completed',
          });
          this.settleFigures(this.before.processed + done, this.before.successes + ok, this.before.failures + done - ok);
        }
      } catch (e) {
        q.patchCard(card.id, { status: 'failed' });
        this.messages.errorMessage = `Folder batch failed: ${errorText(e)}`;
        continue;
      } finally {
        this.currentCard = null;
      }
      if (cancelled) {
        if (!this.messages.errorMessage) this.messages.errorMessage = 'Processing cancelled by user';
        break;
      }
    }
  }

  /**
   * Takes one progress event. Workers report concurrently, so events may arrive out
   * of order: counts only grow, and the overall share never goes back within a run.
   * A file's own progress counts only while it is under way; the event that finishes
   * it already counts it as processed.
   */
  applyProgress(p: BatchProgress): void {
    const processed = this.before.processed + (p.processed ?? 0);
    const successes = this.before.successes + (p.successes ?? 0);
    const failures = this.before.failures + (p.failures ?? 0);
    // An event older than the counts shown says nothing about the file now under way.
    const stale = processed < this.processedFiles;
    const share = !stale && p.file_progress != null && p.file_progress > 0 && p.file_progress < 1 ? p.file_progress : 0;
    const was = this.processedFiles + this.fileProgress;
    this.settleFigures(processed, successes, failures);
    if (this.processedFiles < this.totalFiles) {
      this.fileProgress = Math.min(0.999, Math.max(share, was - this.processedFiles, 0));
    } else {
      this.fileProgress = 0;
    }
    this.updateButton();
    this.currentFile = p.current_file ?? '';
    this.currentFileStage = p.stage ?? '';
    this.currentTile = p.current_tile ?? 0;
    this.totalTiles = p.total_tiles ?? 0;
    if (this.currentCard) {
      this.queue.patchCard(this.currentCard, {
        processed: this.processedFiles - this.before.processed,
        succeeded: this.successCount - this.before.successes,
        failed: this.failedCount - this.before.failures,
      });
    }
  }

  /** Raises the counts (never lowers them) and the button's percentage with them. */
  private settleFigures(processed: number, successes: number, failures: number): void {
    this.processedFiles = Math.max(this.processedFiles, processed);
    this.successCount = Math.max(this.successCount, successes);
    this.failedCount = Math.max(this.failedCount, failures);
    this.updateButton();
  }

  /** The button counts whole files only: 0 % until the first one is done. */
  private updateButton(): void {
    if (this.totalFiles > 0) this.processButtonPercent = Math.round((this.processedFiles / this.totalFiles) * 100);
  }

  async cancelRun(): Promise<void> {
    this.cancelRequested = true;
    try {
      await invoke('request_cancel');
    } catch {
      // The run answers either way; a lost cancel only means it runs to the end.
    }
  }

  closeProgress(): void {
    this.progressOpen = false;
    this.isProcessing = false;
    this.cancelRequested = false;
    this.beginRun(0);
  }

  async openOutputFolder(): Promise<void> {
    if (!this.outputFolder) return;
    try {
      await invoke('open_folder', { path: this.outputFolder });
    } catch (e) {
      logError('Failed to open output folder:', e);
      this.messages.show('errorMessage', `Failed to open output folder: ${errorText(e)}`, 3000);
    }
  }

  /** Puts every entry back to pending for another run with changed settings. */
  reprocess(): void {
    const q = this.queue;
    q.items = q.items.map((item) => ({ ...item, status: 'pending', error: null, finalDimensions: null }));
    q.folderBatches = q.folderBatches.map((b) => ({ ...b, status: 'pending', processed: 0, succeeded: 0, failed: 0, cancelled: 0 }));
    this.closeProgress();
  }
}

const isCancelled = (r: ItemResult) => 'Err' in r && r.Err === 'Cancelled';

function withResult(q: QueueItem, r: ItemResult | undefined): QueueItem {
  if (r && isCancelled(r)) return { ...q, status: 'cancelled', error: null };
  if (r && 'Ok' in r) {
    return { ...q, status: 'completed', error: null, originalDimensions: r.Ok.original_dimensions, finalDimensions: r.Ok.final_dimensions };
  }
  const err = r && 'Err' in r && r.Err ? r.Err : 'Failed';
  return { ...q, status: 'failed', error: err };
}
