// The conversion queue: single files as tiles (paged, previews loaded a few at a
// time) and whole folders as cards, and the dialog that picks a folder's types.

import { untrack } from 'svelte';
import { errorText, invoke, openDialog } from '../bridge';
import { translate } from '../i18n';
import { error as logError, log } from '../log';
import { fileNameOf, folderDisplayName, shortId } from '../paths';
import {
  PAGE_SIZE,
  PreviewLoader,
  defaultFolderTypeOptions,
  type FolderBatch,
  type FolderTypeOption,
  type QueueItem,
} from '../queue';
import { readStorage, writeStorage } from '../storage';
import type { ScanResult } from '../types';
import type { Messages } from './messages.svelte';
import type { PanelState } from './panel.svelte';

export const FOLDER_EXTS_KEY = 'tarnwick.folder_exts_selected';

/** Narrows files being added to those the smart filter keeps. */
export type FileNarrower = (files: string[]) => Promise<string[]>;

// The lists are raw state: a queue can hold tens of thousands of paths, and deep
// proxies over them make every lookup slow. Entries are never changed in place;
// every change assigns a new list.
export class QueueState {
  items = $state.raw<QueueItem[]>([]);
  folderBatches = $state.raw<FolderBatch[]>([]);
  /** What the smart filter narrowed, kept so that turning it off brings it back. */
  unfilteredItems = $state.raw<QueueItem[]>([]);
  unfilteredFolderBatches = $state.raw<FolderBatch[]>([]);
  visibleCount = $state(PAGE_SIZE);
  pendingFolder = $state('');
  folderTypeOptions = $state<FolderTypeOption[]>(defaultFolderTypeOptions());
  folderDialogOpen = $state(false);
  /** The folder the last files were written to, for the summary's link. */
  lastOutputFolder = $state('');

  // Counts the clears. A step that awaits an answer before it writes the lists (a
  // folder scan, the detector narrowing an add, a re-detection) takes a mark first
  // and writes nothing if a clear came since: what the user emptied stays empty.
  private clears = 0;

  private readonly previews = new PreviewLoader(
    (path) => invoke<string>('get_thumbnail_data_url', { path, maxSize: 80 }),
    (id, result) => this.previewDone(id, result),
  );

  constructor(
    private readonly panel: PanelState,
    private readonly messages: Messages,
    private readonly narrow: FileNarrower,
  ) {}

  get totalQueued(): number {
    return this.items.length + this.folderBatches.reduce((n, b) => n + b.fileCount, 0);
  }

  get hasWork(): boolean {
    return this.items.length > 0 || this.folderBatches.length > 0;
  }

  installRules(): void {
    // An emptied queue starts paging from the top again.
    $effect(() => {
      if (this.items.length === 0) untrack(() => (this.visibleCount = PAGE_SIZE));
    });
  }

  /** Every path in the queue, as tiles or in cards; rebuilt only after the lists change. */
  private readonly queuedPaths = $derived.by(() => {
    const paths = new Set<string>();
    for (const q of this.items) paths.add(q.inputPath);
    for (const b of this.folderBatches) for (const p of b.filePaths) paths.add(p);
    return paths;
  });

  private isQueued(path: string): boolean {
    return this.queuedPaths.has(path);
  }

  /** The queue's state of clears now, for `clearedSince` once an awaited answer arrives. */
  mark(): number {
    return this.clears;
  }

  clearedSince(mark: number): boolean {
    return this.clears !== mark;
  }

  async addFiles(): Promise<void> {
    let picked: string | string[] | null;
    try {
      const extensions = this.panel.supportedInputFormats.length > 0 ? this.panel.supportedInputFormats : ['jpg', 'jpeg', 'png', 'webp'];
      picked = await openDialog({ title: translate('quick.actions.add_files'), multiple: true, filters: [{ name: 'Images', extensions }] });
    } catch (e) {
      this.messages.errorMessage = `Failed to select files: ${errorText(e)}`;
      return;
    }
    if (!picked || (Array.isArray(picked) && picked.length === 0)) return;
    let files = Array.isArray(picked) ? picked : [picked];
    log('[ADD FILES] Selected', files.length, 'files');
    // The pick itself is the user's latest word, even if the queue was cleared while
    // the dialog was open; only the detector's answer can come too late.
    const mark = this.mark();
    if (this.panel.objectFilterActive) {
      log('[ADD FILES] Filtering by objects:', this.panel.selectedObjectClasses);
      const chosen = files.length;
      files = await this.narrow(files);
      if (this.clearedSince(mark)) {
        log('[ADD FILES] Queue cleared while filtering; dropping', files.length, 'files');
        return;
      }
      log('[ADD FILES] After filtering:', files.length, '/', chosen, 'matched');
    }
    if (files.length === 0) {
      log('[ADD FILES] No files matched the filter');
      this.messages.show('errorMessage', 'No images contained the selected objects', 3000);
      return;
    }
    log('[ADD FILES] Adding', files.length, 'files to queue');
    this.append(files);
    log('[ADD FILES] Queue size after add:', this.items.length);
  }

  /** Appends files as pending entries, skipping any already queued; requests previews for drawn tiles. */
  append(paths: string[]): void {
    const fresh: QueueItem[] = [];
    const seen = new Set<string>();
    for (const path of paths) {
      if (seen.has(path) || this.isQueued(path)) continue;
      seen.add(path);
      fresh.push({ id: shortId(), inputPath: path, fileName: fileNameOf(path), status: 'pending', loadingThumbnail: false, thumbnailPath: null });
    }
    let room = this.visibleCount - this.items.length;
    const toLoad: QueueItem[] = [];
    for (const item of fresh) {
      if (room > 0) {
        item.loadingThumbnail = true;
        toLoad.push(item);
        room--;
      }
    }
    this.items = [...this.items, ...fresh];
    // While the smart filter shows a narrowed queue, the whole one is kept aside to come
    // back when the filter is turned off; what the user adds belongs in it too.
    if (this.unfilteredItems.length > 0) {
      const kept = new Set(this.unfilteredItems.map((q) => q.inputPath));
      this.unfilteredItems = [...this.unfilteredItems, ...fresh.filter((q) => !kept.has(q.inputPath))];
    }
    for (const item of toLoad) this.previews.request(item.id, item.inputPath);
  }

  private previewDone(id: string, result: { ok: true; url: string } | { ok: false; error: unknown }): void {
    if (!result.ok) logError('[THUMBNAIL] Failed:', result.error);
    const patch = (list: QueueItem[]) =>
      list.map((q) =>
        q.id === id
          ? { ...q, loadingThumbnail: false, thumbnailPath: result.ok ? result.url : '', previewError: result.ok ? null : errorText(result.error) }
          : q,
      );
    if (this.items.some((q) => q.id === id)) this.items = patch(this.items);
    // An entry the smart filter has set aside gets its preview too, for when it comes back.
    if (this.unfilteredItems.some((q) => q.id === id)) this.unfilteredItems = patch(this.unfilteredItems);
  }

  /**
   * Holds back the previews not yet started while a run converts: each decodes a whole
   * photo on the back end, which the run has every processor busy for already, and the
   * progress dialog covers the tiles meanwhile.
   */
  holdPreviews(on: boolean): void {
    this.previews.hold(on);
  }

  showNext(): void {
    const from = this.visibleCount;
    this.visibleCount += PAGE_SIZE;
    this.requestMissingPreviews(from);
  }

  /** Asks for the previews of drawn tiles that have none and are not loading one. */
  requestMissingPreviews(from = 0): void {
    const wanted = this.items
      .slice(from, this.visibleCount)
      .filter((q) => !q.thumbnailPath && !q.loadingThumbnail)
      .map((q) => q.id);
    if (wanted.length === 0) return;
    this.items = this.items.map((q) => (wanted.includes(q.id) ? { ...q, loadingThumbnail: true } : q));
    for (const q of this.items) if (wanted.includes(q.id)) this.previews.request(q.id, q.inputPath);
  }

  remove(id: string): void {
    const gone = this.items.find((q) => q.id === id);
    this.items = this.items.filter((q) => q.id !== id);
    // A file the user took out stays out when the filter gives the whole queue back.
    if (gone && this.unfilteredItems.length > 0) this.unfilteredItems = this.unfilteredItems.filter((q) => q.inputPath !== gone.inputPath);
  }

  clear(): void {
    this.clears++;
    this.items = [];
    this.folderBatches = [];
    this.unfilteredItems = [];
    this.unfilteredFolderBatches = [];
  }

  patchCard(id: string, patch: Partial<FolderBatch>): void {
    this.folderBatches = this.folderBatches.map((b) => (b.id === id ? { ...b, ...patch } : b));
  }

  /** Puts the folder types chosen last time back in the dialog. */
  restoreFolderTypes(): void {
    try {
      const raw = readStorage(FOLDER_EXTS_KEY);
      if (raw == null) return;
      const chosen = JSON.parse(raw);
      if (!Array.isArray(chosen)) return;
      this.folderTypeOptions = this.folderTypeOptions.map((o) => ({ ...o, checked: chosen.includes(o.value) }));
    } catch {
      // A damaged choice is forgotten quietly: the defaults serve.
    }
  }

  async addFolder(): Promise<void> {
    let picked: string | string[] | null;
    try {
      picked = await openDialog({ title: translate('quick.folder_selector.choose_folder'), directory: true, multiple: false });
    } catch (e) {
      this.messages.errorMessage = `Failed to select folder: ${errorText(e)}`;
      return;
    }
    const folder = Array.isArray(picked) ? picked[0] : picked;
    if (!folder) return;
    this.pendingFolder = folder;
    this.folderTypeOptions = defaultFolderTypeOptions();
    this.restoreFolderTypes();
    this.folderDialogOpen = true;
  }

  closeFolderDialog(): void {
    this.folderDialogOpen = false;
    this.pendingFolder = '';
  }

  async confirmFolder(): Promise<void> {
    const extensions = this.folderTypeOptions.filter((o) => o.checked).map((o) => o.value);
    if (extensions.length === 0) return;
    try {
      writeStorage(FOLDER_EXTS_KEY, JSON.stringify(extensions));
    } catch {
      // The choice is only a convenience for next time.
    }
    const folder = this.pendingFolder;
    log('[FOLDER] Scanning folder:', folder);
    log('[FOLDER] Selected extensions:', extensions);
    const mark = this.mark();
    let scan: ScanResult;
    try {
      scan = await invoke<ScanResult>('scan_directory', {
        directory: folder,
        filters: { extensions, include_subdirectories: true, min_file_size_kb: null, max_file_size_kb: null },
      });
    } catch (e) {
      logError('[FOLDER] Scan failed:', e);
      this.messages.show('errorMessage', `Failed to scan folder: ${errorText(e)}`, 3000);
      return;
    }
    if (this.clearedSince(mark)) {
      log('[FOLDER] Queue cleared during the scan; dropping', folder);
      if (this.pendingFolder === folder) this.closeFolderDialog();
      return;
    }
    const files = (scan?.files ?? []).map((f) => f.path);
    if (files.length === 0) {
      this.messages.show('errorMessage', translate('quick.folder_selector.no_images_found'), 3000);
      return;
    }
    if ([...this.folderBatches, ...this.unfilteredFolderBatches].some((b) => b.fullFolderPath === folder)) {
      this.messages.show('errorMessage', translate('quick_processing.object_detection.folder_duplicate'), 3000);
      this.closeFolderDialog();
      return;
    }
    const fresh = files.filter((p) => !this.isQueued(p));
    if (fresh.length === 0) {
      this.messages.show('errorMessage', translate('quick_processing.object_detection.folder_all_present'), 3000);
      this.closeFolderDialog();
      return;
    }
    const card: FolderBatch = {
      id: shortId(),
      folderPath: folderDisplayName(folder),
      fullFolderPath: folder,
      fileCount: fresh.length,
      extensions,
      status: 'pending',
      processed: 0,
      succeeded: 0,
      failed: 0,
      filePaths: fresh,
    };
    this.folderBatches = [...this.folderBatches, card];
    if (this.unfilteredFolderBatches.length > 0) this.unfilteredFolderBatches = [...this.unfilteredFolderBatches, { ...card, filePaths: [...fresh] }];
    log('[FOLDER] Batch created:', card.id, 'with', fresh.length, 'files');
    this.closeFolderDialog();
  }

  async openFolder(path: string, ms = 3000): Promise<void> {
    try {
      await invoke('open_folder', { path });
    } catch (e) {
      this.messages.show('errorMessage', errorText(e), ms);
    }
  }
}
