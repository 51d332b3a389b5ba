// All state of the main page and the work on it: start-up, the settings
// binding, the queue, the smart filter and the processing run. Components
// render this state and call its methods; nothing here touches the DOM, so the
// rules are tested directly against a fake back end.

import { tick, untrack } from 'svelte';
import { errorText, invoke, listen, openDialog } from '../bridge';
import { currentLocale, reconcile_startup_locale, translate } from '../i18n';
import { error as logError, log, warn } from '../log';
import { fileNameOf, folderDisplayName, folderOf, outputBasePath, shortId } from '../paths';
import {
  PAGE_SIZE,
  PreviewLoader,
  defaultFolderTypeOptions,
  type FolderBatch,
  type FolderTypeOption,
  type QueueItem,
} from '../queue';
import { controlsFromSettings, mergeSettings, settingsWrites, type SettingsControls } from '../settings';
import { readStorage, writeStorage } from '../storage';
import type {
  AppSettings,
  BatchItem,
  BatchProgress,
  BatchResult,
  Detection,
  FormatCapabilities,
  ItemResult,
  LoadedModels,
  ScanResult,
} from '../types';

export const SAVE_DELAY_MS = 400;
export const FOLDER_EXTS_KEY = 'tarnwick.folder_exts_selected';
export const FALLBACK_OUTPUT_FORMATS = ['jpeg', 'png', 'webp', 'tiff', 'bmp', 'gif'];

export interface ModelFlags {
  upscale: boolean;
  yolox_s: boolean;
  modnet: boolean;
}

export interface FilterProgress {
  current: number;
  total: number;
  currentFile: string;
}

/** The seven AI values mirrored in local storage, with how each is read back. */
const AI_MIRRORS = [
  { key: 'tarnwick.ai_privacy_blur_strength', field: 'privacyBlurStrength', kind: 'number', what: 'privacy blur strength' },
  { key: 'tarnwick.ai_face_confidence', field: 'faceConfidence', kind: 'number', what: 'face confidence' },
  { key: 'tarnwick.ai_background_removal_threshold', field: 'backgroundRemovalThreshold', kind: 'number', what: 'background removal threshold' },
  { key: 'tarnwick.ai_detection_confidence', field: 'detectionConfidence', kind: 'number', what: 'detection confidence' },
  { key: 'tarnwick.ai_detection_overlap_tolerance', field: 'detectionOverlapTolerance', kind: 'number', what: 'detection overlap tolerance' },
  { key: 'tarnwick.ai_detection_mirror_scan', field: 'detectionMirrorScan', kind: 'boolean', what: 'detection mirror scan' },
  { key: 'tarnwick.ai_detection_large_image_scan', field: 'detectionLargeImageScan', kind: 'boolean', what: 'detection large image scan' },
] as const;

type Timer = ReturnType<typeof setTimeout>;

export class PageState {
  // Output panel
  selectedFormats = $state<string[]>(['webp']);
  quality = $state(80);
  preserveExif = $state(false);
  autoRotate = $state(true);
  transparencyMode = $state('preserve');
  sizingMode = $state<'none' | 'max-width' | 'target-resize'>('none');
  maxWidth = $state<number | null>(1600);
  targetResizeWidth = $state<number | null>(null);
  useCustomOutputDir = $state(false);
  customOutputDir = $state('');
  watermarkEnabled = $state(false);
  watermarkPath = $state('');
  watermarkPosition = $state('bottom-right');
  watermarkOpacity = $state(80);
  watermarkScale = $state(20);
  iconGenerationEnabled = $state(false);
  iconSizes = $state<number[]>([]);
  iconTransparency = $state('preserve');

  // AI tools
  upscaleEnabled = $state(false);
  upscaleFactor = $state(2);
  backgroundEffect = $state('none');
  blurStrength = $state(10);
  backgroundRemovalThreshold = $state(30);
  privacyBlurEnabled = $state(false);
  privacyBlurStrength = $state(10);
  faceConfidence = $state(60);
  smartCropEnabled = $state(false);

  // Smart object filter
  smartFilterEnabled = $state(false);
  selectedObjectClasses = $state<string[]>([]);
  detectionConfidence = $state(25);
  detectionOverlapTolerance = $state(45);
  detectionMirrorScan = $state(false);
  detectionLargeImageScan = $state(false);
  smartThumbnailsEnabled = $state(false);
  thumbnailMaxWidth = $state(400);
  thumbnailMaxHeight = $state(400);
  filtering = $state(false);
  filterCancelRequested = $state(false);
  filterProgress = $state<FilterProgress>({ current: 0, total: 0, currentFile: '' });

  // Back-end capabilities
  modelFlags = $state<ModelFlags>({ upscale: false, yolox_s: false, modnet: false });
  supportedInputFormats = $state<string[]>([]);
  supportedOutputFormats = $state<string[]>([]);
  formatCapabilities = $state<FormatCapabilities | null>(null);

  // Queue
  queue = $state<QueueItem[]>([]);
  folderBatches = $state<FolderBatch[]>([]);
  unfilteredQueue = $state<QueueItem[]>([]);
  unfilteredFolderBatches = $state<FolderBatch[]>([]);
  visibleCount = $state(PAGE_SIZE);
  pendingFolder = $state('');
  folderTypeOptions = $state<FolderTypeOption[]>(defaultFolderTypeOptions());
  folderDialogOpen = $state(false);

  // Run
  isProcessing = $state(false);
  progressOpen = $state(false);
  cancelRequested = $state(false);
  processButtonPercent = $state(0);
  totalFiles = $state(0);
  processedFiles = $state(0);
  successCount = $state(0);
  failedCount = $state(0);
  currentFile = $state('');
  currentFileStage = $state('');
  currentTile = $state(0);
  totalTiles = $state(0);
  fileProgress = $state(0);
  outputFolder = $state('');
  lastOutputFolder = $state('');

  // Messages and dialogs
  errorMessage = $state('');
  infoNotice = $state('');
  warningNotice = $state('');
  settingsReady = $state(false);
  helpOpen = $state(false);
  helpSection = $state<string | null>(null);
  aboutOpen = $state(false);
  onboardingOpen = $state(false);

  /** The UI's locale as far as the page's rules care (re-checked when it changes). */
  localeTick = $state(0);

  private saveTimer: Timer | null = null;
  private saveBaseline = '';
  private messageTimers: Partial<Record<'errorMessage' | 'infoNotice' | 'warningNotice', Timer>> = {};
  private readonly previews = new PreviewLoader(
    (path) => invoke<string>('get_thumbnail_data_url', { path, maxSize: 80 }),
    (id, result) => this.previewDone(id, result),
  );
  private disposers: (() => void)[] = [];

  // ---------------------------------------------------------------------------
  // Derived views

  get totalQueued(): number {
    return this.queue.length + this.folderBatches.reduce((n, b) => n + b.fileCount, 0);
  }

  get maxWidthEnabled(): boolean {
    return this.sizingMode === 'max-width';
  }

  get targetResizeEnabled(): boolean {
    return this.sizingMode === 'target-resize';
  }

  get hasWork(): boolean {
    return this.queue.length > 0 || this.folderBatches.length > 0;
  }

  get availableFormats(): string[] {
    return this.supportedOutputFormats.length > 0 ? this.supportedOutputFormats : FALLBACK_OUTPUT_FORMATS;
  }

  get noModels(): boolean {
    return !this.modelFlags.upscale && !this.modelFlags.yolox_s && !this.modelFlags.modnet;
  }

  settingsControls(): SettingsControls {
    return {
      selectedFormats: [...this.selectedFormats],
      quality: this.quality,
      preserveExif: this.preserveExif,
      useCustomOutputDir: this.useCustomOutputDir,
      customOutputDir: this.customOutputDir,
      watermarkEnabled: this.watermarkEnabled,
      watermarkPath: this.watermarkPath,
      watermarkPosition: this.watermarkPosition,
      watermarkOpacity: this.watermarkOpacity,
      watermarkScale: this.watermarkScale,
      upscaleEnabled: this.upscaleEnabled,
      upscaleFactor: this.upscaleFactor,
      backgroundEffect: this.backgroundEffect,
      blurStrength: this.blurStrength,
      backgroundRemovalThreshold: this.backgroundRemovalThreshold,
      privacyBlurEnabled: this.privacyBlurEnabled,
      privacyBlurStrength: this.privacyBlurStrength,
      faceConfidence: this.faceConfidence,
      smartCropEnabled: this.smartCropEnabled,
      detectionConfidence: this.detectionConfidence,
      detectionOverlapTolerance: this.detectionOverlapTolerance,
      detectionMirrorScan: this.detectionMirrorScan,
      detectionLargeImageScan: this.detectionLargeImageScan,
    };
  }

  private applyControls(c: SettingsControls): void {
    this.quality = c.quality;
    this.selectedFormats = c.selectedFormats;
    this.preserveExif = c.preserveExif;
    this.autoRotate = true;
    this.sizingMode = this.sizingMode === 'max-width' ? 'none' : this.sizingMode;
    this.maxWidth = 1600;
    this.upscaleEnabled = c.upscaleEnabled;
    this.upscaleFactor = c.upscaleFactor;
    this.backgroundEffect = c.backgroundEffect;
    this.blurStrength = c.blurStrength;
    this.smartCropEnabled = c.smartCropEnabled;
    this.privacyBlurEnabled = c.privacyBlurEnabled;
    this.privacyBlurStrength = c.privacyBlurStrength;
    this.faceConfidence = c.faceConfidence;
    this.backgroundRemovalThreshold = c.backgroundRemovalThreshold;
    this.detectionConfidence = c.detectionConfidence;
    this.detectionOverlapTolerance = c.detectionOverlapTolerance;
    this.detectionMirrorScan = c.detectionMirrorScan;
    this.detectionLargeImageScan = c.detectionLargeImageScan;
    this.watermarkEnabled = c.watermarkEnabled;
    this.watermarkPath = c.watermarkPath;
    this.watermarkPosition = c.watermarkPosition;
    this.watermarkOpacity = c.watermarkOpacity;
    this.watermarkScale = c.watermarkScale;
    this.useCustomOutputDir = c.useCustomOutputDir;
    this.customOutputDir = c.customOutputDir;
  }

  // ---------------------------------------------------------------------------
  // Messages

  /** Shows a message; with `ms` it clears itself then, whatever the box holds by that time. */
  showMessage(box: 'errorMessage' | 'infoNotice' | 'warningNotice', text: string, ms?: number): void {
    this[box] = text;
    const old = this.messageTimers[box];
    if (old) clearTimeout(old);
    delete this.messageTimers[box];
    if (ms) {
      this.messageTimers[box] = setTimeout(() => {
        this[box] = '';
        delete this.messageTimers[box];
      }, ms);
    }
  }

  // ---------------------------------------------------------------------------
  // Reactive rules. Called once by the page (inside a component or an effect root).

  installRules(): void {
    // Settings binding: any change of a saved value schedules a save once armed.
    // The UI's language is part of every save: another writer may change it between this
    // save's read and its write, and the next save then writes the language now shown.
    $effect(() => {
      void this.localeTick;
      const key = JSON.stringify({ ...this.settingsControls(), locale: untrack(() => currentLocale()) });
      untrack(() => {
        if (!this.settingsReady) {
          this.saveBaseline = key;
          return;
        }
        if (key === this.saveBaseline) return;
        this.saveBaseline = key;
        if (this.selectedFormats.length === 0) return;
        this.scheduleSave();
      });
    });

    // Capabilities of the first selected format.
    $effect(() => {
      const first = this.selectedFormats[0];
      if (first) untrack(() => void this.refreshCapabilities(first));
    });

    // Local-storage mirrors of the AI values.
    for (const m of AI_MIRRORS) {
      let first = true;
      $effect(() => {
        const value = this[m.field];
        if (first) {
          first = false;
          return;
        }
        try {
          writeStorage(m.key, String(value));
        } catch (e) {
          warn(`Failed to save ${m.what}:`, e);
        }
      });
    }

    // Removing the background needs a format that keeps transparency.
    $effect(() => {
      void this.localeTick;
      const effect = this.backgroundEffect;
      const formats = this.selectedFormats;
      if (effect !== 'remove') return;
      if (formats.some((f) => ['png', 'webp'].includes(f.toLowerCase()))) return;
      untrack(() => {
        this.selectedFormats = [...formats, 'png'];
        this.showMessage('infoNotice', translate('quick_processing.png_auto_added'), 5000);
      });
    });

    // Upscaling a picture that the width limit shrinks again wastes time.
    $effect(() => {
      void this.localeTick;
      const conflict =
        this.upscaleEnabled && this.maxWidthEnabled && this.maxWidth != null && this.maxWidth < 3200;
      const factor = this.upscaleFactor;
      const width = this.maxWidth;
      untrack(() => {
        this.warningNotice = conflict
          ? translate('quick_processing.resize_conflict_warning', { factor, maxWidth: width })
          : '';
      });
    });

    // The progress dialog shows for the whole of a run.
    $effect(() => {
      if (this.isProcessing && !this.progressOpen) {
        untrack(() => {
          this.progressOpen = true;
          log('[PROGRESS] Opening progress modal because processing started');
        });
      }
    });

    // An emptied queue starts paging from the top again.
    $effect(() => {
      if (this.queue.length === 0) untrack(() => (this.visibleCount = PAGE_SIZE));
    });
  }

  // ---------------------------------------------------------------------------
  // Start-up

  async start(): Promise<void> {
    this.restoreFolderTypes();
    this.restoreAiMirrors();
    log('[MOUNT] Component mounting. Initial state - Queue:', this.queue.length, 'Folder batches:', this.folderBatches.length);
    log('[APP] Starting initialization');

    const onboarding = this.checkOnboarding();

    await this.loadFormats();
    await this.loadModels();

    let filled = false;
    try {
      const off = await listen<BatchProgress>('batch-progress', (p) => this.applyProgress(p));
      this.disposers.push(off);
      const settings = await invoke<AppSettings>('get_settings');
      this.applyControls(controlsFromSettings(settings));
      await settingsWrites.run(() => reconcile_startup_locale(settings, invoke));
      filled = true;
    } catch (e) {
      this.errorMessage = `Failed to load settings: ${errorText(e)}`;
    }
    if (filled && (await onboarding)) this.armSaving();
  }

  private armSaving(): void {
    this.saveBaseline = JSON.stringify({ ...this.settingsControls(), locale: currentLocale() });
    this.settingsReady = true;
  }

  /** Reads the onboarding flag; true when the read succeeded. */
  private async checkOnboarding(): Promise<boolean> {
    try {
      const s = await invoke<AppSettings>('get_settings');
      if (s.has_seen_onboarding === false) this.onboardingOpen = true;
      return true;
    } catch (e) {
      logError('Failed to check onboarding status:', e);
      return false;
    }
  }

  private restoreFolderTypes(): void {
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

  private restoreAiMirrors(): void {
    try {
      for (const m of AI_MIRRORS) {
        const raw = readStorage(m.key);
        if (raw == null || raw === '') continue;
        if (m.kind === 'boolean') (this as Record<string, unknown>)[m.field] = raw === 'true';
        else {
          const n = parseFloat(raw);
          if (Number.isFinite(n)) (this as Record<string, unknown>)[m.field] = n;
        }
      }
    } catch (e) {
      warn('Failed to load AI parameter preferences:', e);
    }
  }

  private async loadFormats(): Promise<void> {
    try {
      this.supportedInputFormats = await invoke<string[]>('get_supported_input_formats');
      this.supportedOutputFormats = await invoke<string[]>('get_supported_output_formats');
    } catch (e) {
      logError('Failed to load format capabilities:', e);
    }
  }

  async refreshCapabilities(format: string): Promise<void> {
    try {
      this.formatCapabilities = await invoke<FormatCapabilities>('get_format_capabilities', { format });
    } catch (e) {
      logError('Failed to update format capabilities:', e);
    }
  }

  private async loadModels(): Promise<void> {
    try {
      const models = await invoke<LoadedModels>('get_loaded_models');
      log('Loaded AI models:', models);
      this.modelFlags = {
        upscale: models?.upscale === true,
        yolox_s: models?.yolox_s === true,
        modnet: models?.segmentation === true,
      };
      log('AI Model status:', this.modelFlags);
    } catch (e) {
      logError('Failed to load AI capabilities:', e);
    }
    try {
      log('AI device info loaded:', await invoke('ai_get_device_info'));
    } catch (e) {
      warn('AI device info not available:', e);
    }
  }

  dispose(): void {
    for (const off of this.disposers) off();
    this.disposers = [];
    if (this.saveTimer) clearTimeout(this.saveTimer);
    for (const t of Object.values(this.messageTimers)) if (t) clearTimeout(t);
  }

  // ---------------------------------------------------------------------------
  // Settings saving

  scheduleSave(): void {
    if (!this.settingsReady) return;
    if (this.saveTimer) clearTimeout(this.saveTimer);
    this.saveTimer = setTimeout(() => {
      this.saveTimer = null;
      void this.saveNow();
    }, SAVE_DELAY_MS);
  }

  /** One read-merge-write of the stored settings, queued behind any other settings writer. */
  saveNow(): Promise<void> {
    return settingsWrites.run(async () => {
      try {
        const read = await invoke<AppSettings>('get_settings');
        const newSettings = mergeSettings(read, this.settingsControls(), currentLocale());
        await invoke('update_settings', { newSettings });
      } catch (e) {
        logError('[Settings] Failed to save UI settings:', e);
      }
    });
  }

  // ---------------------------------------------------------------------------
  // Output panel actions

  setIconGeneration(on: boolean): void {
    this.iconGenerationEnabled = on;
    if (on) {
      this.upscaleEnabled = false;
      this.backgroundEffect = 'none';
      this.smartCropEnabled = false;
      this.privacyBlurEnabled = false;
      this.watermarkEnabled = false;
    }
  }

  toggleIconSize(size: number, on: boolean): void {
    this.iconSizes = on
      ? this.iconSizes.includes(size)
        ? this.iconSizes
        : [...this.iconSizes, size]
      : this.iconSizes.filter((s) => s !== size);
  }

  async chooseOutputFolder(): Promise<void> {
    try {
      const picked = await openDialog({ directory: true, multiple: false });
      const folder = Array.isArray(picked) ? picked[0] : picked;
      if (folder) {
        this.customOutputDir = folder;
        this.useCustomOutputDir = true;
      }
    } catch (e) {
      this.showMessage('errorMessage', errorText(e), 3000);
    }
  }

  async chooseWatermark(): Promise<void> {
    log('[WATERMARK] Opening file dialog...');
    try {
      const picked = await openDialog({
        multiple: false,
        title: 'Select Watermark Image',
        filters: [{ name: 'Images', extensions: ['png', 'jpg', 'jpeg', 'webp'] }],
      });
      const path = Array.isArray(picked) ? picked[0] : picked;
      if (path) {
        this.watermarkPath = path;
        log('[WATERMARK] Watermark path set to:', path);
      } else {
        log('[WATERMARK] Dialog cancelled by user');
      }
    } catch (e) {
      logError('[WATERMARK] Error selecting watermark:', e);
      this.showMessage(
        'errorMessage',
        `Failed to open file dialog: ${errorText(e)}. Please check that the app has file access permissions.`,
        5000,
      );
    }
  }

  clearWatermark(): void {
    this.watermarkPath = '';
    this.watermarkEnabled = false;
  }

  // ---------------------------------------------------------------------------
  // Queue

  private isQueued(path: string): boolean {
    return this.queue.some((q) => q.inputPath === path) || this.folderBatches.some((b) => b.filePaths.includes(path));
  }

  async addFiles(): Promise<void> {
    let picked: string | string[] | null;
    try {
      const extensions = this.supportedInputFormats.length > 0 ? this.supportedInputFormats : ['jpg', 'jpeg', 'png', 'webp'];
      picked = await openDialog({ multiple: true, filters: [{ name: 'Images', extensions }] });
    } catch (e) {
      this.errorMessage = `Failed to select files: ${errorText(e)}`;
      return;
    }
    if (!picked || (Array.isArray(picked) && picked.length === 0)) return;
    let files = Array.isArray(picked) ? picked : [picked];
    log('[ADD FILES] Selected', files.length, 'files');
    if (this.smartFilterEnabled && this.selectedObjectClasses.length > 0) {
      log('[ADD FILES] Filtering by objects:', this.selectedObjectClasses);
      const chosen = files.length;
      files = await this.filterChosenFiles(files);
      log('[ADD FILES] After filtering:', files.length, '/', chosen, 'matched');
    }
    if (files.length === 0) {
      log('[ADD FILES] No files matched the filter');
      this.showMessage('errorMessage', 'No images contained the selected objects', 3000);
      return;
    }
    log('[ADD FILES] Adding', files.length, 'files to queue');
    this.append(files);
    log('[ADD FILES] Queue size after add:', this.queue.length);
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
    let room = this.visibleCount - this.queue.length;
    const toLoad: QueueItem[] = [];
    for (const item of fresh) {
      if (room > 0) {
        item.loadingThumbnail = true;
        toLoad.push(item);
        room--;
      }
    }
    this.queue = [...this.queue, ...fresh];
    for (const item of toLoad) this.previews.request(item.id, item.inputPath);
  }

  private previewDone(id: string, result: { ok: true; url: string } | { ok: false; error: unknown }): void {
    if (!result.ok) logError('[THUMBNAIL] Failed:', result.error);
    const patch = (list: QueueItem[]) =>
      list.map((q) =>
        q.id === id ? { ...q, loadingThumbnail: false, thumbnailPath: result.ok ? result.url : '' } : q,
      );
    if (this.queue.some((q) => q.id === id)) this.queue = patch(this.queue);
  }

  showNext(): void {
    const from = this.visibleCount;
    this.visibleCount += PAGE_SIZE;
    this.requestMissingPreviews(from);
  }

  private requestMissingPreviews(from = 0): void {
    const wanted = this.queue
      .slice(from, this.visibleCount)
      .filter((q) => !q.thumbnailPath && !q.loadingThumbnail)
      .map((q) => q.id);
    if (wanted.length === 0) return;
    this.queue = this.queue.map((q) => (wanted.includes(q.id) ? { ...q, loadingThumbnail: true } : q));
    for (const q of this.queue) if (wanted.includes(q.id)) this.previews.request(q.id, q.inputPath);
  }

  remove(id: string): void {
    this.queue = this.queue.filter((q) => q.id !== id);
  }

  clearAll(): void {
    log('[CLEAR] Clearing queue. Current sizes - Queue:', this.queue.length, 'Folder batches:', this.folderBatches.length);
    this.queue = [];
    this.folderBatches = [];
    this.unfilteredQueue = [];
    this.unfilteredFolderBatches = [];
    this.processButtonPercent = 0;
    this.errorMessage = '';
    log('[CLEAR] Queue cleared. New sizes - Queue:', 0, 'Folder batches:', 0);
  }

  async addFolder(): Promise<void> {
    let picked: string | string[] | null;
    try {
      picked = await openDialog({ directory: true, multiple: false });
    } catch (e) {
      this.errorMessage = `Failed to select folder: ${errorText(e)}`;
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
    let scan: ScanResult;
    try {
      scan = await invoke<ScanResult>('scan_directory', {
        directory: folder,
        filters: { extensions, include_subdirectories: true, min_file_size_kb: null, max_file_size_kb: null },
      });
    } catch (e) {
      logError('[FOLDER] Scan failed:', e);
      this.showMessage('errorMessage', `Failed to scan folder: ${errorText(e)}`, 3000);
      return;
    }
    const files = (scan?.files ?? []).map((f) => f.path);
    if (files.length === 0) {
      this.showMessage('errorMessage', translate('quick.folder_selector.no_images_found'), 3000);
      return;
    }
    if (this.folderBatches.some((b) => b.fullFolderPath === folder)) {
      this.showMessage('errorMessage', translate('quick_processing.object_detection.folder_duplicate'), 3000);
      this.closeFolderDialog();
      return;
    }
    const fresh = files.filter((p) => !this.isQueued(p));
    if (fresh.length === 0) {
      this.showMessage('errorMessage', translate('quick_processing.object_detection.folder_all_present'), 3000);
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
    log('[FOLDER] Batch created:', card.id, 'with', fresh.length, 'files');
    this.closeFolderDialog();
  }

  async openFolder(path: string, ms = 3000): Promise<void> {
    try {
      await invoke('open_folder', { path });
    } catch (e) {
      this.showMessage('errorMessage', errorText(e), ms);
    }
  }

  // ---------------------------------------------------------------------------
  // Smart object filter

  private async matches(path: string): Promise<boolean> {
    try {
      const found = await invoke<Detection[]>('yolox_s_detect', { inputPath: path });
      const wanted = this.selectedObjectClasses.map((c) => c.toLowerCase());
      return (found ?? []).some((d) => wanted.includes(String(d.class_name).toLowerCase()));
    } catch (e) {
      warn('[FILTER] Failed to detect objects in', fileNameOf(path), ':', e);
      return false;
    }
  }

  /** Page-side filter over files being added; a cancel keeps what matched so far. */
  private async filterChosenFiles(files: string[]): Promise<string[]> {
    const kept: string[] = [];
    this.filtering = true;
    this.filterCancelRequested = false;
    this.filterProgress = { current: 0, total: files.length, currentFile: '' };
    try {
      for (let i = 0; i < files.length; i++) {
        if (this.filterCancelRequested) {
          log('[FILTER] Cancelled by user at file', i + 1, 'of', files.length);
          break;
        }
        this.filterProgress = { current: i + 1, total: files.length, currentFile: fileNameOf(files[i]) };
        await tick();
        if (await this.matches(files[i])) kept.push(files[i]);
      }
    } finally {
      this.filtering = false;
      this.filterCancelRequested = false;
    }
    return kept;
  }

  setSmartFilter(on: boolean): Promise<void> {
    this.smartFilterEnabled = on;
    if (!on) {
      this.smartCropEnabled = false;
      this.smartThumbnailsEnabled = false;
    }
    return this.redetect();
  }

  setSmartCrop(on: boolean): void {
    this.smartCropEnabled = on;
    if (on) this.smartThumbnailsEnabled = false;
  }

  setSmartThumbnails(on: boolean): void {
    this.smartThumbnailsEnabled = on;
    if (on) this.smartCropEnabled = false;
  }

  restoreUnfiltered(): void {
    if (this.unfilteredQueue.length > 0) {
      log('[FILTER] Restoring original selection queue:', this.unfilteredQueue.length, 'items');
      this.queue = this.unfilteredQueue;
      this.unfilteredQueue = [];
    }
    if (this.unfilteredFolderBatches.length > 0) {
      log('[FILTER] Restoring original folder batches:', this.unfilteredFolderBatches.length, 'batches');
      this.folderBatches = this.unfilteredFolderBatches.map((b) => ({ ...b, filePaths: [...b.filePaths], fileCount: b.filePaths.length }));
      this.unfilteredFolderBatches = [];
    }
  }

  async redetect(): Promise<void> {
    if (!this.smartFilterEnabled || this.selectedObjectClasses.length === 0) {
      this.restoreUnfiltered();
      return;
    }
    log('[FILTER] Starting object detection filtering on queue');
    log('[FILTER] Object classes:', this.selectedObjectClasses);
    log('[FILTER] Current sizes - Queue:', this.queue.length, 'Folder batches:', this.folderBatches.length);
    try {
      let sourceQueue = this.unfilteredQueue;
      if (sourceQueue.length === 0) {
        sourceQueue = this.queue;
        if (sourceQueue.length > 0) this.unfilteredQueue = [...sourceQueue];
      }
      let sourceCards = this.unfilteredFolderBatches;
      if (sourceCards.length === 0) {
        sourceCards = this.folderBatches;
        if (sourceCards.length > 0) this.unfilteredFolderBatches = sourceCards.map((b) => ({ ...b, filePaths: [...b.filePaths] }));
      }
      const paths = [...sourceQueue.map((q) => q.inputPath), ...sourceCards.flatMap((b) => b.filePaths)];
      if (paths.length === 0) {
        log('[FILTER] No files to filter');
        return;
      }
      this.filtering = true;
      this.filterCancelRequested = false;
      this.filterProgress = { current: 0, total: paths.length, currentFile: '' };
      log('[FILTER] Filtering', paths.length, 'files...');
      const matched = new Set<string>();
      for (let i = 0; i < paths.length; i++) {
        if (this.filterCancelRequested) {
          log('[FILTER] Cancelled by user at file', i + 1, 'of', paths.length);
          if (this.unfilteredQueue.length > 0) this.queue = this.unfilteredQueue;
          if (this.unfilteredFolderBatches.length > 0)
            this.folderBatches = this.unfilteredFolderBatches.map((b) => ({ ...b, filePaths: [...b.filePaths], fileCount: b.filePaths.length }));
          return;
        }
        const name = fileNameOf(paths[i]);
        this.filterProgress = { current: i + 1, total: paths.length, currentFile: name };
        await tick();
        if (await this.matches(paths[i])) {
          matched.add(paths[i]);
          log('[FILTER] ✓', name, '- matched');
        } else {
          log('[FILTER] ✗', name, '- no match');
        }
      }
      log('[FILTER] Filtering complete. Matched:', matched.size, '/', paths.length);
      this.queue = sourceQueue.filter((q) => matched.has(q.inputPath));
      this.folderBatches = sourceCards
        .map((b) => {
          const filePaths = b.filePaths.filter((p) => matched.has(p));
          return { ...b, filePaths, fileCount: filePaths.length };
        })
        .filter((b) => b.fileCount > 0);
      log('[FILTER] After filtering - Queue:', this.queue.length, 'Folder batches:', this.folderBatches.length);
      this.requestMissingPreviews();
    } catch (e) {
      logError('[FILTER] Filtering failed:', e);
      this.showMessage('errorMessage', `Object detection filtering failed: ${errorText(e)}`, 5000);
    } finally {
      this.filtering = false;
      this.filterCancelRequested = false;
    }
  }

  // ---------------------------------------------------------------------------
  // Processing run

  /** The `BatchItem` of one file; every item of a call carries the same settings. */
  batchItem(inputPath: string, outputPath: string): BatchItem {
    const watermark =
      this.watermarkEnabled && this.watermarkPath
        ? { image_path: this.watermarkPath, position: this.watermarkPosition, opacity: this.watermarkOpacity, scale_percent: this.watermarkScale }
        : null;
    const target = this.sizingMode === 'target-resize' && this.targetResizeWidth ? Number(this.targetResizeWidth) : null;
    return {
      input_path: inputPath,
      output_path: outputPath,
      target_formats: [...this.selectedFormats],
      quality: this.quality,
      max_width: this.sizingMode === 'max-width' && this.maxWidth ? Number(this.maxWidth) : null,
      max_height: null,
      target_width: target,
      target_height: null,
      preserve_exif: this.preserveExif,
      auto_rotate: this.autoRotate,
      transparency_mode: this.transparencyMode,
      watermark,
      ai_upscale: this.upscaleEnabled,
      ai_upscale_factor: this.upscaleFactor,
      ai_background_effect: this.backgroundEffect,
      ai_blur_strength: this.blurStrength,
      ai_smart_crop: this.smartCropEnabled && !this.smartThumbnailsEnabled,
      ai_privacy_blur: this.privacyBlurEnabled,
      ai_privacy_blur_strength: this.privacyBlurStrength,
      ai_face_confidence: this.faceConfidence / 100,
      ai_background_removal_threshold: this.backgroundRemovalThreshold / 100,
      icon_generation: { enabled: this.iconGenerationEnabled, sizes: [...this.iconSizes], transparency_mode: this.iconTransparency },
      thumbnail_config: this.smartThumbnailsEnabled
        ? {
            enabled: true,
            max_width: this.thumbnailMaxWidth,
            max_height: this.thumbnailMaxHeight,
            use_smart_focus: this.smartFilterEnabled && this.selectedObjectClasses.length > 0,
            focus_object_classes: this.smartFilterEnabled ? [...this.selectedObjectClasses] : [],
          }
        : null,
    };
  }

  private customFolder(): string | null {
    return this.useCustomOutputDir && this.customOutputDir ? this.customOutputDir : null;
  }

  /** The output path of one file: the base name made unique by the back end. */
  async outputPath(inputPath: string): Promise<string> {
    const extension = this.selectedFormats[0] ?? 'webp';
    const custom = this.customFolder();
    const base = outputBasePath(inputPath, extension, custom);
    if (custom) this.lastOutputFolder = custom;
    else {
      const folder = folderOf(inputPath);
      if (folder) this.lastOutputFolder = folder;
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

  private async runCall(items: BatchItem[]): Promise<BatchResult> {
    this.totalFiles = items.length;
    this.processedFiles = 0;
    this.successCount = 0;
    this.failedCount = 0;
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
    if (this.isProcessing || !this.hasWork) return;
    this.isProcessing = true;
    this.errorMessage = '';
    this.processButtonPercent = 0;
    try {
      await invoke('start_system_monitoring');
    } catch (e) {
      warn('Failed to start system monitoring:', e);
    }
    try {
      if (this.queue.length > 0) await this.processFiles();
      else await this.processFolders();
    } finally {
      this.isProcessing = false;
      try {
        await invoke('stop_system_monitoring');
      } catch (e) {
        warn('Failed to stop system monitoring:', e);
      }
    }
  }

  private async processFiles(): Promise<void> {
    this.outputFolder = this.customFolder() ?? folderOf(this.queue[0]?.inputPath ?? '');
    log('[PROCESS] Starting conversion of', this.queue.length, 'files');
    try {
      const items = await this.buildItems(this.queue.map((q) => q.inputPath));
      const answer = await this.runCall(items);
      if (Array.isArray(answer?.results)) {
        const results = answer.results;
        this.queue = this.queue.map((q, i) => (i < results.length ? withResult(q, results[i]) : q));
      }
    } catch (e) {
      this.errorMessage = `Quick processing failed: ${errorText(e)}`;
    }
  }

  private async processFolders(): Promise<void> {
    const cards = [...this.folderBatches];
    for (let index = 0; index < cards.length; index++) {
      const card = this.folderBatches.find((b) => b.id === cards[index].id);
      if (!card || card.status === 'completed') continue;
      if (index === 0) this.outputFolder = this.customFolder() ?? folderOf(card.filePaths[0] ?? '');
      this.patchCard(card.id, { status: 'processing', processed: 0, succeeded: 0, failed: 0 });
      let paths = card.filePaths;
      if (this.smartFilterEnabled && this.selectedObjectClasses.length > 0) {
        try {
          paths = await invoke<string[]>('filter_files_by_objects', { paths, classes: [...this.selectedObjectClasses] });
        } catch (e) {
          warn('Object filter failed, proceeding without filtering:', e);
        }
      }
      let cancelled = false;
      try {
        const items = await this.buildItems(paths);
        const answer = await this.runCall(items);
        if (Array.isArray(answer?.results)) {
          const ok = answer.results.filter((r) => 'Ok' in r).length;
          cancelled = this.cancelRequested || answer.results.some((r) => 'Err' in r && r.Err === 'Cancelled');
          this.patchCard(card.id, {
            processed: answer.results.length,
            succeeded: ok,
            failed: answer.results.length - ok,
            status: cancelled ? 'failed' : 'completed',
          });
        }
      } catch (e) {
        this.patchCard(card.id, { status: 'failed' });
        this.errorMessage = `Folder batch failed: ${errorText(e)}`;
        continue;
      }
      if (cancelled) {
        if (!this.errorMessage) this.errorMessage = 'Processing cancelled by user';
        break;
      }
    }
  }

  private patchCard(id: string, patch: Partial<FolderBatch>): void {
    this.folderBatches = this.folderBatches.map((b) => (b.id === id ? { ...b, ...patch } : b));
  }

  applyProgress(p: BatchProgress): void {
    this.processedFiles = p.processed ?? 0;
    this.successCount = p.successes ?? 0;
    this.failedCount = p.failures ?? 0;
    this.currentFile = p.current_file ?? '';
    this.currentFileStage = p.stage ?? '';
    this.currentTile = p.current_tile ?? 0;
    this.totalTiles = p.total_tiles ?? 0;
    this.fileProgress = p.file_progress ?? 0;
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
    this.totalFiles = 0;
    this.processedFiles = 0;
    this.successCount = 0;
    this.failedCount = 0;
    this.currentFile = '';
  }

  async openOutputFolder(): Promise<void> {
    if (!this.outputFolder) return;
    try {
      await invoke('open_folder', { path: this.outputFolder });
    } catch (e) {
      logError('Failed to open output folder:', e);
      this.showMessage('errorMessage', `Failed to open output folder: ${errorText(e)}`, 3000);
    }
  }

  reprocess(): void {
    this.queue = this.queue.map((q) => ({ ...q, status: 'pending', error: null, finalDimensions: null }));
    this.folderBatches = this.folderBatches.map((b) => ({ ...b, status: 'pending', processed: 0, succeeded: 0, failed: 0 }));
    this.closeProgress();
  }

  // ---------------------------------------------------------------------------
  // Help

  /** F1: help at the section of the element under the focus. */
  handleHelpKey(event: KeyboardEvent): void {
    if (event.key !== 'F1') return;
    event.preventDefault();
    event.stopPropagation();
    if (this.helpOpen) return;
    let section = 'overview';
    let node = event.target instanceof Element ? event.target : null;
    while (node && node !== document.body) {
      const value = node.getAttribute('data-help-section');
      if (value) {
        section = value;
        break;
      }
      node = node.parentElement;
    }
    this.openHelp(section);
  }

  openHelp(section: string | null): void {
    this.helpSection = section;
    this.helpOpen = true;
  }
}

function withResult(q: QueueItem, r: ItemResult | undefined): QueueItem {
  if (r && 'Ok' in r) {
    return { ...q, status: 'completed', error: null, originalDimensions: r.Ok.original_dimensions, finalDimensions: r.Ok.final_dimensions };
  }
  const err = r && 'Err' in r && r.Err ? r.Err : 'Failed';
  return { ...q, status: 'failed', error: err };
}
