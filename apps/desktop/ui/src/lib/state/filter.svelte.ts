// The smart object filter at work on the queue: files being added are kept only
// when the detector finds a chosen object in them, and turning the filter on
// narrows what is queued already (turning it off brings the rest back).

import { tick } from 'svelte';
import { errorText, invoke } from '../bridge';
import { error as logError, log, warn } from '../log';
import { fileNameOf } from '../paths';
import type { QueueItem } from '../queue';
import type { Detection } from '../types';
import type { Messages } from './messages.svelte';
import type { PanelState } from './panel.svelte';
import type { QueueState } from './queue.svelte';

export interface FilterProgress {
  current: number;
  total: number;
  currentFile: string;
}

export class SmartFilterState {
  filtering = $state(false);
  cancelRequested = $state(false);
  progress = $state<FilterProgress>({ current: 0, total: 0, currentFile: '' });

  // Loops under way: an add's narrowing and a re-detection may overlap, and the
  // overlay (with its cancel) stays until the last of them has stopped.
  private running = 0;

  // Numbers the re-detections. Only the newest may write the lists: turning the
  // filter off or on again, or a newer re-detection, makes an older answer stale.
  private latestRun = 0;

  constructor(
    private readonly panel: PanelState,
    private readonly queue: QueueState,
    private readonly messages: Messages,
  ) {}

  private async matches(path: string): Promise<boolean> {
    try {
      const found = await invoke<Detection[]>('yolox_s_detect', { inputPath: path });
      const wanted = this.panel.selectedObjectClasses.map((c) => c.toLowerCase());
      return (found ?? []).some((d) => wanted.includes(String(d.class_name).toLowerCase()));
    } catch (e) {
      warn('[FILTER] Failed to detect objects in', fileNameOf(path), ':', e);
      return false;
    }
  }

  /** Files being added that show a chosen object; a cancel keeps what matched so far. */
  async keepMatching(files: string[]): Promise<string[]> {
    const kept: string[] = [];
    const mark = this.queue.mark();
    this.begin(files.length);
    try {
      for (let i = 0; i < files.length; i++) {
        // A cleared queue drops this add: asking the detector about the rest is wasted.
        if (this.queue.clearedSince(mark)) break;
        if (this.cancelRequested) {
          log('[FILTER] Cancelled by user at file', i + 1, 'of', files.length);
          break;
        }
        this.progress = { current: i + 1, total: files.length, currentFile: fileNameOf(files[i]) };
        await tick();
        if (await this.matches(files[i])) kept.push(files[i]);
      }
    } finally {
      this.end();
    }
    return kept;
  }

  private begin(total: number): void {
    if (this.running++ === 0) this.cancelRequested = false;
    this.filtering = true;
    this.progress = { current: 0, total, currentFile: '' };
  }

  private end(): void {
    if (--this.running > 0) return;
    this.filtering = false;
    this.cancelRequested = false;
  }

  setSmartFilter(on: boolean): Promise<void> {
    this.panel.smartFilterEnabled = on;
    if (!on) {
      this.panel.smartCropEnabled = false;
      this.panel.smartThumbnailsEnabled = false;
    }
    return this.redetect();
  }

  /**
   * `list` with each entry as the lists hold it now: a preview or a result that came
   * in after the entry was set aside (or while a pass ran) is not lost.
   */
  private latest(list: QueueItem[]): QueueItem[] {
    const now = new Map([...this.queue.unfilteredItems, ...this.queue.items].map((item) => [item.id, item]));
    return list.map((item) => now.get(item.id) ?? item);
  }

  restoreUnfiltered(): void {
    const q = this.queue;
    if (q.unfilteredItems.length > 0) {
      log('[FILTER] Restoring original selection queue:', q.unfilteredItems.length, 'items');
      q.items = this.latest(q.unfilteredItems);
      q.unfilteredItems = [];
    }
    if (q.unfilteredFolderBatches.length > 0) {
      log('[FILTER] Restoring original folder batches:', q.unfilteredFolderBatches.length, 'batches');
      q.folderBatches = q.unfilteredFolderBatches.map((b) => ({ ...b, filePaths: [...b.filePaths], fileCount: b.filePaths.length }));
      q.unfilteredFolderBatches = [];
    }
  }

  async redetect(): Promise<void> {
    const run = ++this.latestRun;
    const q = this.queue;
    if (!this.panel.objectFilterActive) {
      this.restoreUnfiltered();
      return;
    }
    const mark = q.mark();
    const current = () => run === this.latestRun && !q.clearedSince(mark);
    log('[FILTER] Starting object detection filtering on queue');
    log('[FILTER] Object classes:', this.panel.selectedObjectClasses);
    log('[FILTER] Current sizes - Queue:', q.items.length, 'Folder batches:', q.folderBatches.length);
    let sourceQueue = q.unfilteredItems;
    if (sourceQueue.length === 0) {
      sourceQueue = q.items;
      if (sourceQueue.length > 0) q.unfilteredItems = [...sourceQueue];
    }
    let sourceCards = q.unfilteredFolderBatches;
    if (sourceCards.length === 0) {
      sourceCards = q.folderBatches;
      if (sourceCards.length > 0) q.unfilteredFolderBatches = sourceCards.map((b) => ({ ...b, filePaths: [...b.filePaths] }));
    }
    const paths = [...sourceQueue.map((item) => item.inputPath), ...sourceCards.flatMap((b) => b.filePaths)];
    if (paths.length === 0) {
      log('[FILTER] No files to filter');
      return;
    }
    // Files and folders added while the detector runs are not part of this pass; whatever
    // it writes keeps them after its own.
    const itemsBefore = new Set([...q.items, ...sourceQueue].map((item) => item.id));
    const cardsBefore = new Set([...q.folderBatches, ...sourceCards].map((b) => b.id));
    const sourcePaths = new Set(sourceQueue.map((item) => item.inputPath));
    const addedItems = () => q.items.filter((item) => !itemsBefore.has(item.id) && !sourcePaths.has(item.inputPath));
    const addedCards = () => q.folderBatches.filter((b) => !cardsBefore.has(b.id));
    this.begin(paths.length);
    try {
      log('[FILTER] Filtering', paths.length, 'files...');
      const matched = new Set<string>();
      for (let i = 0; i < paths.length; i++) {
        if (!current()) {
          log('[FILTER] Superseded at file', i + 1, 'of', paths.length, '; dropping this pass');
          return;
        }
        if (this.cancelRequested) {
          log('[FILTER] Cancelled by user at file', i + 1, 'of', paths.length);
          if (q.unfilteredItems.length > 0) {
            const whole = this.latest(q.unfilteredItems);
            const ids = new Set(whole.map((item) => item.id));
            q.items = [...whole, ...addedItems().filter((item) => !ids.has(item.id))];
          }
          if (q.unfilteredFolderBatches.length > 0)
            q.folderBatches = [
              ...q.unfilteredFolderBatches.map((b) => ({ ...b, filePaths: [...b.filePaths], fileCount: b.filePaths.length })),
              ...addedCards().filter((b) => !q.unfilteredFolderBatches.some((u) => u.id === b.id)),
            ];
          return;
        }
        const name = fileNameOf(paths[i]);
        this.progress = { current: i + 1, total: paths.length, currentFile: name };
        await tick();
        if (await this.matches(paths[i])) {
          matched.add(paths[i]);
          log('[FILTER] ✓', name, '- matched');
        } else {
          log('[FILTER] ✗', name, '- no match');
        }
      }
      if (!current()) {
        log('[FILTER] Superseded after the last file; dropping this pass');
        return;
      }
      log('[FILTER] Filtering complete. Matched:', matched.size, '/', paths.length);
      q.items = [...this.latest(sourceQueue.filter((item) => matched.has(item.inputPath))), ...addedItems()];
      q.folderBatches = [
        ...sourceCards
          .map((b) => {
            const filePaths = b.filePaths.filter((p) => matched.has(p));
            return { ...b, filePaths, fileCount: filePaths.length };
          })
          .filter((b) => b.fileCount > 0),
        ...addedCards(),
      ];
      log('[FILTER] After filtering - Queue:', q.items.length, 'Folder batches:', q.folderBatches.length);
      q.requestMissingPreviews();
    } catch (e) {
      logError('[FILTER] Filtering failed:', e);
      this.messages.show('errorMessage', `Object detection filtering failed: ${errorText(e)}`, 5000);
    } finally {
      this.end();
    }
  }
}
