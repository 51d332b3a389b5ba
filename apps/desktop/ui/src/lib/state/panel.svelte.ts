// The values of the output panel, the AI tools and the smart filter's controls,
// what the back end can do with them, and the rules that tie them together.

import { untrack } from 'svelte';
import { errorText, invoke, openDialog } from '../bridge';
import { translate } from '../i18n';
import { error as logError, log, warn } from '../log';
import type { SettingsControls } from '../settings';
import type { FormatCapabilities, LoadedModels } from '../types';
import type { Messages } from './messages.svelte';

export const FALLBACK_OUTPUT_FORMATS = ['jpeg', 'png', 'webp', 'tiff', 'bmp', 'gif'];

export type SizingMode = 'none' | 'max-width' | 'target-resize';

export interface ModelFlags {
  upscale: boolean;
  yolox_s: boolean;
  modnet: boolean;
}

export class PanelState {
  // Output
  selectedFormats = $state<string[]>(['webp']);
  quality = $state(80);
  preserveExif = $state(false);
  autoRotate = $state(true);
  transparencyMode = $state('preserve');
  sizingMode = $state<SizingMode>('none');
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

  // Smart object filter controls
  smartFilterEnabled = $state(false);
  selectedObjectClasses = $state<string[]>([]);
  detectionConfidence = $state(25);
  detectionOverlapTolerance = $state(45);
  detectionMirrorScan = $state(false);
  detectionLargeImageScan = $state(false);
  smartThumbnailsEnabled = $state(false);
  thumbnailMaxWidth = $state(400);
  thumbnailMaxHeight = $state(400);

  // Back-end capabilities
  modelFlags = $state<ModelFlags>({ upscale: false, yolox_s: false, modnet: false });
  supportedInputFormats = $state<string[]>([]);
  supportedOutputFormats = $state<string[]>([]);
  formatCapabilities = $state<FormatCapabilities | null>(null);

  constructor(private readonly messages: Messages) {}

  get maxWidthEnabled(): boolean {
    return this.sizingMode === 'max-width';
  }

  get targetResizeEnabled(): boolean {
    return this.sizingMode === 'target-resize';
  }

  get availableFormats(): string[] {
    return this.supportedOutputFormats.length > 0 ? this.supportedOutputFormats : FALLBACK_OUTPUT_FORMATS;
  }

  get noModels(): boolean {
    return !this.modelFlags.upscale && !this.modelFlags.yolox_s && !this.modelFlags.modnet;
  }

  /** Whether the smart filter has anything to look for. */
  get objectFilterActive(): boolean {
    return this.smartFilterEnabled && this.selectedObjectClasses.length > 0;
  }

  /** The custom output folder when one is chosen and in use. */
  customFolder(): string | null {
    return this.useCustomOutputDir && this.customOutputDir ? this.customOutputDir : null;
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

  applyControls(c: SettingsControls): void {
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

  /** The panel's reactive rules; `localeTick` changes when the UI's language does. */
  installRules(localeTick: () => number): void {
    // Capabilities of the first selected format.
    $effect(() => {
      const first = this.selectedFormats[0];
      if (first) untrack(() => void this.refreshCapabilities(first));
    });

    // Removing the background needs a format that keeps transparency.
    $effect(() => {
      void localeTick();
      const effect = this.backgroundEffect;
      const formats = this.selectedFormats;
      if (effect !== 'remove') return;
      if (formats.some((f) => ['png', 'webp'].includes(f.toLowerCase()))) return;
      untrack(() => {
        this.selectedFormats = [...formats, 'png'];
        this.messages.show('infoNotice', translate('quick_processing.png_auto_added'), 5000);
      });
    });

    // Upscaling a picture that the width limit shrinks again wastes time.
    $effect(() => {
      void localeTick();
      const conflict =
        this.upscaleEnabled && this.maxWidthEnabled && this.maxWidth != null && this.maxWidth < 3200;
      const factor = this.upscaleFactor;
      const width = this.maxWidth;
      untrack(() => {
        this.messages.warningNotice = conflict
          ? translate('quick_processing.resize_conflict_warning', { factor, maxWidth: width })
          : '';
      });
    });
  }

  // ---------------------------------------------------------------------------
  // What the back end offers

  async loadFormats(): Promise<void> {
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

  async loadModels(): Promise<void> {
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

  // ---------------------------------------------------------------------------
  // Actions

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

  setSmartCrop(on: boolean): void {
    this.smartCropEnabled = on;
    if (on) this.smartThumbnailsEnabled = false;
  }

  setSmartThumbnails(on: boolean): void {
    this.smartThumbnailsEnabled = on;
    if (on) this.smartCropEnabled = false;
  }

  async chooseOutputFolder(): Promise<void> {
    try {
      const picked = await openDialog({ title: translate('quick.folder_selector.choose_folder'), directory: true, multiple: false });
      const folder = Array.isArray(picked) ? picked[0] : picked;
      if (folder) {
        this.customOutputDir = folder;
        this.useCustomOutputDir = true;
      }
    } catch (e) {
      this.messages.show('errorMessage', errorText(e), 3000);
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
      this.messages.show(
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
}
