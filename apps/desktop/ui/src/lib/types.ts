// The records the page exchanges with the back end, in their JSON forms (snake
// case keys, as the back end writes and reads them). Kept in step with the back
// end's record descriptors: the record test checks samples the back end writes,
// and every call the page's tests make is checked against the back end's
// command table (lib/backendCommands.json).

export type FormatName = 'jpeg' | 'jpg' | 'png' | 'webp' | 'tiff' | 'bmp' | 'gif' | 'ico' | string;

export interface OutputSettings {
  format: string;
  quality: number;
  preserve_exif: boolean;
  custom_output_dir: string | null;
  use_custom_output_dir: boolean;
  [key: string]: unknown;
}

export interface AiSettingsRecord {
  enabled: boolean;
  upscale_factor: number | null;
  blur_background: boolean;
  blur_strength: number;
  remove_background: boolean;
  background_removal_threshold: number | null;
  privacy_blur: boolean;
  privacy_blur_strength: number;
  face_confidence: number | null;
  smart_crop: boolean;
  detection_confidence: number;
  detection_overlap_tolerance: number;
  detection_mirror_scan: boolean;
  detection_large_image_scan: boolean;
  [key: string]: unknown;
}

export interface WatermarkSettings {
  enabled: boolean;
  image_path: string | null;
  position: string;
  opacity: number;
  scale: number;
  [key: string]: unknown;
}

/** Answer of `get_settings`, argument `newSettings` of `update_settings`. */
export interface AppSettings {
  thumbnail?: unknown;
  watermark?: Partial<WatermarkSettings>;
  output?: Partial<OutputSettings>;
  ai?: Partial<AiSettingsRecord>;
  jobs_dir?: string | null;
  target_cli_os?: unknown;
  has_seen_onboarding?: boolean;
  locale?: string | null;
  max_threads?: number;
  [key: string]: unknown;
}

export interface WatermarkArg {
  image_path: string;
  position: string;
  opacity: number;
  scale_percent: number;
}

export interface IconGenerationConfigFrontend {
  enabled: boolean;
  sizes: number[];
  transparency_mode: string;
}

export interface UIThumbnailConfig {
  enabled: boolean;
  max_width: number;
  max_height: number;
  use_smart_focus: boolean;
  focus_object_classes: string[];
}

/** One file of `convert_files_with_progress`: all 23 keys, in the back end's order. */
export interface BatchItem {
  input_path: string;
  output_path: string;
  target_formats: string[];
  quality: number;
  max_width: number | null;
  max_height: number | null;
  target_width: number | null;
  target_height: number | null;
  preserve_exif: boolean;
  auto_rotate: boolean;
  transparency_mode: string;
  watermark: WatermarkArg | null;
  ai_upscale: boolean;
  ai_upscale_factor: number;
  ai_background_effect: string;
  ai_blur_strength: number;
  ai_smart_crop: boolean;
  ai_privacy_blur: boolean;
  ai_privacy_blur_strength: number;
  ai_face_confidence: number | null;
  ai_background_removal_threshold: number | null;
  icon_generation: IconGenerationConfigFrontend;
  thumbnail_config: UIThumbnailConfig | null;
}

export type Dimensions = [number, number];

export interface ConversionResult {
  input_path: string;
  output_paths: string[];
  original_dimensions: Dimensions;
  final_dimensions: Dimensions;
  success: boolean;
}

export type ItemResult = { Ok: ConversionResult } | { Err: string };

export interface BatchResult {
  total: number;
  successes: number;
  failures: number;
  results: ItemResult[];
}

/** Payload of the "batch-progress" event. */
export interface BatchProgress {
  total: number;
  processed: number;
  successes: number;
  failures: number;
  current_file: string | null;
  stage?: string | null;
  current_tile?: number | null;
  total_tiles?: number | null;
  file_progress?: number | null;
  [key: string]: unknown;
}

/** Payload of the "system-metrics" event. */
export interface SystemMetrics {
  cpu_cores_active: number;
  cpu_cores_total: number;
  cpu_usage_percent: number;
  memory_used_mb: number;
  memory_total_mb: number;
  memory_percent: number;
  process_memory_mb?: number;
  vm_used_mb?: number;
  vm_total_mb?: number;
  gpu_name?: string | null;
  gpu_usage_percent?: number | null;
  gpu_memory_mb?: number | null;
}

export interface FileEntry {
  path: string;
  file_name: string;
  size_bytes: number;
  modified: unknown;
}

export interface ScanResult {
  files: FileEntry[];
  total_count: number;
  total_size_bytes: number;
  filtered_count: number;
}

export interface FileFilters {
  extensions: string[];
  include_subdirectories: boolean;
  min_file_size_kb: number | null;
  max_file_size_kb: number | null;
}

export interface Detection {
  class_id: number;
  class_name: string;
  confidence: number;
  bbox: { x: number; y: number; width: number; height: number };
}

export interface LoadedModels {
  upscale?: boolean;
  segmentation?: boolean;
  yolox_s?: boolean;
}

export interface FormatCapabilities {
  format: string;
  can_read: boolean;
  can_write: boolean;
  supports_transparency: boolean;
  supports_quality: boolean;
  quality_range: [number, number, number] | null;
  supports_animation: boolean;
  supports_exif: boolean;
  supports_lossless: boolean;
  supports_lossy: boolean;
  supports_watermark: boolean;
  supports_resize: boolean;
  max_dimensions: [number, number] | null;
  typical_compression: number;
  limitations: string[];
}

export interface DeviceInfo {
  device_type: string;
  device_name: string;
  supports_gpu: boolean;
  execution_provider: string;
}
