// The page's share of the stored user settings: which controls are filled from
// them at start and how the page's values are merged into a freshly read record
// before it is written back. The page owns only these keys; everything else in
// the record goes back exactly as it was read.

import type { AppSettings } from './types';

/** The values of the page that live in the stored settings. */
export interface SettingsControls {
  selectedFormats: string[];
  quality: number;
  preserveExif: boolean;
  useCustomOutputDir: boolean;
  customOutputDir: string;
  watermarkEnabled: boolean;
  watermarkPath: string;
  watermarkPosition: string;
  watermarkOpacity: number;
  watermarkScale: number;
  upscaleEnabled: boolean;
  upscaleFactor: number;
  backgroundEffect: string;
  blurStrength: number;
  backgroundRemovalThreshold: number;
  privacyBlurEnabled: boolean;
  privacyBlurStrength: number;
  faceConfidence: number;
  smartCropEnabled: boolean;
  detectionConfidence: number;
  detectionOverlapTolerance: number;
  detectionMirrorScan: boolean;
  detectionLargeImageScan: boolean;
}

const percent = (fraction: unknown, fallback: number): number =>
  typeof fraction === 'number' && Number.isFinite(fraction) ? Math.round(fraction * 100) : fallback;

const num = (v: unknown, fallback: number): number =>
  typeof v === 'number' && Number.isFinite(v) ? v : fallback;

const bool = (v: unknown, fallback = false): boolean => (typeof v === 'boolean' ? v : fallback);

const text = (v: unknown, fallback = ''): string => (typeof v === 'string' ? v : fallback);

/** The controls as a stored settings record fills them (defaults where a key is absent). */
export function controlsFromSettings(s: AppSettings): SettingsControls {
  const output = s.output ?? {};
  const ai = s.ai ?? {};
  const wm = s.watermark ?? {};
  const removeBg = bool(ai.remove_background);
  const blurBg = bool(ai.blur_background);
  const factor = ai.upscale_factor;
  return {
    quality: num(output.quality, 80),
    selectedFormats: [text(output.format) || 'webp'],
    preserveExif: bool(output.preserve_exif),
    upscaleEnabled: factor !== null && factor !== undefined,
    upscaleFactor: num(factor, 2),
    backgroundEffect: removeBg ? 'remove' : blurBg ? 'blur' : 'none',
    blurStrength: num(ai.blur_strength, 10),
    smartCropEnabled: bool(ai.smart_crop),
    privacyBlurEnabled: bool(ai.privacy_blur),
    privacyBlurStrength: num(ai.privacy_blur_strength, 10),
    faceConfidence: percent(ai.face_confidence, 60),
    backgroundRemovalThreshold: percent(ai.background_removal_threshold, 30),
    detectionConfidence: percent(ai.detection_confidence, 25),
    detectionOverlapTolerance: percent(ai.detection_overlap_tolerance, 45),
    detectionMirrorScan: bool(ai.detection_mirror_scan),
    detectionLargeImageScan: bool(ai.detection_large_image_scan),
    watermarkEnabled: bool(wm.enabled),
    watermarkPath: text(wm.image_path),
    watermarkPosition: text(wm.position, 'bottom-right') || 'bottom-right',
    watermarkOpacity: num(wm.opacity, 80),
    watermarkScale: num(wm.scale, 20),
    useCustomOutputDir: bool(output.use_custom_output_dir),
    customOutputDir: text(output.custom_output_dir),
  };
}

/** The record to write: the one just read, with the page's keys replaced. */
export function mergeSettings(read: AppSettings, c: SettingsControls, locale: string | undefined): AppSettings {
  const aiOn =
    c.upscaleEnabled || c.backgroundEffect !== 'none' || c.privacyBlurEnabled || c.smartCropEnabled;
  return {
    ...read,
    locale: locale ?? read.locale,
    output: {
      ...read.output,
      format: c.selectedFormats[0] ?? 'webp',
      quality: c.quality,
      preserve_exif: c.preserveExif,
      use_custom_output_dir: c.useCustomOutputDir,
      custom_output_dir: c.useCustomOutputDir && c.customOutputDir ? c.customOutputDir : null,
    },
    ai: {
      ...read.ai,
      enabled: aiOn,
      upscale_factor: c.upscaleEnabled ? c.upscaleFactor : null,
      blur_background: c.backgroundEffect === 'blur',
      blur_strength: c.blurStrength,
      remove_background: c.backgroundEffect === 'remove',
      background_removal_threshold: c.backgroundRemovalThreshold > 0 ? c.backgroundRemovalThreshold / 100 : null,
      privacy_blur: c.privacyBlurEnabled,
      privacy_blur_strength: c.privacyBlurStrength,
      face_confidence: c.faceConfidence > 0 ? c.faceConfidence / 100 : null,
      smart_crop: c.smartCropEnabled,
      detection_confidence: c.detectionConfidence / 100,
      detection_overlap_tolerance: c.detectionOverlapTolerance / 100,
      detection_mirror_scan: c.detectionMirrorScan,
      detection_large_image_scan: c.detectionLargeImageScan,
    },
    watermark: {
      ...read.watermark,
      enabled: c.watermarkEnabled,
      image_path: c.watermarkPath ? c.watermarkPath : null,
      position: c.watermarkPosition,
      opacity: c.watermarkOpacity,
      scale: c.watermarkScale,
    },
    has_seen_onboarding: read.has_seen_onboarding === true,
  };
}

/**
 * Runs settings writers one after another. Each writer reads the stored record
 * and writes it back whole, so two of them interleaving would lose the first
 * one's change; queued, each reads what the previous one wrote.
 */
export class SettingsWriteQueue {
  private tail: Promise<unknown> = Promise.resolve();

  run<T>(task: () => Promise<T>): Promise<T> {
    const next = this.tail.then(task, task);
    this.tail = next.catch(() => undefined);
    return next;
  }
}

export const settingsWrites = new SettingsWriteQueue();
