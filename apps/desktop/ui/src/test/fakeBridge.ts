// A stand-in for the window shell's channel: commands answer from handlers the
// test gives, every call is recorded, and events are pushed by the test.
import { setTransport, type ChannelTransport } from '../lib/bridge';
import { checkCall } from './commandShapes';

export type Handler = (args: Record<string, unknown>) => unknown | Promise<unknown>;

export interface Call {
  command: string;
  args: Record<string, unknown>;
}

export class FakeBridge implements ChannelTransport {
  calls: Call[] = [];
  handlers: Record<string, Handler> = {};
  private listeners = new Map<string, Set<(message: { event: string; payload: unknown }) => void>>();

  constructor(handlers: Record<string, Handler> = {}) {
    this.handlers = { ...handlers };
    setTransport(this);
  }

  async invoke(command: string, args: Record<string, unknown>): Promise<unknown> {
    const sent = JSON.parse(JSON.stringify(args));
    this.calls.push({ command, args: sent });
    checkCall(command, sent);
    const handler = this.handlers[command];
    if (!handler) throw `Command ${command} not found`;
    return handler(args);
  }

  listen(event: string, handler: (message: { event: string; payload: unknown }) => void): () => void {
    if (!this.listeners.has(event)) this.listeners.set(event, new Set());
    this.listeners.get(event)!.add(handler);
    return () => this.listeners.get(event)?.delete(handler);
  }

  emit(event: string, payload: unknown): void {
    for (const h of this.listeners.get(event) ?? []) h({ event, payload });
  }

  listenerCount(event: string): number {
    return this.listeners.get(event)?.size ?? 0;
  }

  callsOf(command: string): Call[] {
    return this.calls.filter((c) => c.command === command);
  }
}

/** A back end with a stored settings record that `update_settings` replaces. */
export function settingsBackend(initial: Record<string, unknown>, extra: Record<string, Handler> = {}) {
  const store = { settings: structuredClone(initial) as Record<string, unknown> };
  const bridge = new FakeBridge({
    get_settings: () => structuredClone(store.settings),
    update_settings: (args) => {
      store.settings = structuredClone(args.newSettings as Record<string, unknown>);
      return null;
    },
    get_supported_input_formats: () => ['jpg', 'jpeg', 'png', 'webp'],
    get_supported_output_formats: () => ['jpeg', 'png', 'webp', 'tiff', 'bmp', 'gif'],
    get_format_capabilities: (args) => ({ format: args.format, supports_quality: args.format !== 'png' }),
    get_loaded_models: () => ({ upscale: true, segmentation: true, yolox_s: true }),
    ai_get_device_info: () => ({ device_type: 'CPU', device_name: 'CPU', supports_gpu: false, execution_provider: 'CPU' }),
    get_thumbnail_data_url: (args) => `data:image/jpeg;base64,${String(args.path)}`,
    generate_unique_output_path: (args) => args.basePath,
    reset_cancel: () => null,
    request_cancel: () => null,
    start_system_monitoring: () => null,
    stop_system_monitoring: () => null,
    ...extra,
  });
  return { bridge, store };
}

/** A stored settings record as the back end writes it. */
export function storedSettings(patch: { output?: object; ai?: object; watermark?: object; [k: string]: unknown } = {}) {
  const { output, ai, watermark, ...rest } = patch;
  return {
    thumbnail: { max_width: 400 },
    watermark: { enabled: false, image_path: null, position: 'bottom-right', opacity: 80, scale: 20, ...watermark },
    output: { format: 'webp', quality: 80, preserve_exif: false, custom_output_dir: null, use_custom_output_dir: false, naming: 'keep', ...output },
    ai: {
      enabled: false,
      upscale_factor: null,
      blur_background: false,
      blur_strength: 10,
      remove_background: false,
      background_removal_threshold: null,
      privacy_blur: false,
      privacy_blur_strength: 10,
      face_confidence: null,
      smart_crop: false,
      detection_confidence: 0.25,
      detection_overlap_tolerance: 0.45,
      detection_mirror_scan: false,
      detection_large_image_scan: false,
      model_dir: '/models',
      ...ai,
    },
    jobs_dir: '/jobs',
    target_cli_os: 'linux',
    has_seen_onboarding: true,
    locale: 'en-US',
    max_threads: 7,
    ...rest,
  };
}
