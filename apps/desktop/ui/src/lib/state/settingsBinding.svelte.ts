// The panel's values and the stored settings: filled from them at start-up,
// saved back a moment after the user stops changing them, and some of them
// mirrored in local storage.

import { untrack } from 'svelte';
import { invoke } from '../bridge';
import { currentLocale, reconcile_startup_locale } from '../i18n';
import { error as logError, warn } from '../log';
import { controlsFromSettings, mergeSettings, settingsWrites } from '../settings';
import { readStorage, writeStorage } from '../storage';
import type { AppSettings } from '../types';
import type { PanelState, SizingMode } from './panel.svelte';

export const SAVE_DELAY_MS = 400;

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

/**
 * Choices the stored settings cannot hold whole: every selected format (the
 * settings keep the first) and the sizing mode with its widths (not kept there).
 */
export const FORMATS_MIRROR_KEY = 'tarnwick.selected_formats';
export const SIZING_MIRROR_KEY = 'tarnwick.sizing';

interface RememberedChoices {
  formats: string[] | null;
  sizing: { mode: SizingMode; maxWidth: number | null; targetWidth: number | null } | null;
}

const SIZING_MODES: readonly SizingMode[] = ['none', 'max-width', 'target-resize'];

const width = (v: unknown): number | null => (typeof v === 'number' && Number.isFinite(v) && v > 0 ? v : null);

function readChoices(): RememberedChoices {
  const parse = (key: string): unknown => {
    try {
      const raw = readStorage(key);
      return raw == null ? null : JSON.parse(raw);
    } catch {
      return null; // a damaged entry is forgotten: the stored settings serve
    }
  };
  const f = parse(FORMATS_MIRROR_KEY);
  const formats = Array.isArray(f) && f.length > 0 && f.every((x) => typeof x === 'string') ? (f as string[]) : null;
  const z = parse(SIZING_MIRROR_KEY) as Record<string, unknown> | null;
  const sizing =
    z && typeof z === 'object' && SIZING_MODES.includes(z.mode as SizingMode)
      ? { mode: z.mode as SizingMode, maxWidth: width(z.maxWidth), targetWidth: width(z.targetWidth) }
      : null;
  return { formats, sizing };
}

type Timer = ReturnType<typeof setTimeout>;

export class SettingsBinding {
  /** Set once the stored settings have filled the panel; no save is scheduled before. */
  ready = $state(false);

  private saveTimer: Timer | null = null;
  private saveBaseline = '';
  private remembered: RememberedChoices = { formats: null, sizing: null };

  constructor(private readonly panel: PanelState) {}

  private key(): string {
    return JSON.stringify({ ...this.panel.settingsControls(), locale: untrack(() => currentLocale()) });
  }

  installRules(localeTick: () => number): void {
    // Any change of a saved value schedules a save once armed. The UI's language is
    // part of every save: another writer may change it between this save's read and
    // its write, and the next save then writes the language now shown.
    $effect(() => {
      void localeTick();
      const key = this.key();
      untrack(() => {
        if (!this.ready) {
          this.saveBaseline = key;
          return;
        }
        if (key === this.saveBaseline) return;
        this.saveBaseline = key;
        if (this.panel.selectedFormats.length === 0) return;
        this.scheduleSave();
      });
    });

    // The choices that last only in local storage. Written once the stored settings have
    // been read, so that the values start-up passes through never replace them.
    $effect(() => {
      const formats = JSON.stringify(this.panel.selectedFormats);
      const sizing = JSON.stringify({ mode: this.panel.sizingMode, maxWidth: this.panel.maxWidth, targetWidth: this.panel.targetResizeWidth });
      untrack(() => {
        if (!this.ready) return;
        try {
          writeStorage(FORMATS_MIRROR_KEY, formats);
          writeStorage(SIZING_MIRROR_KEY, sizing);
        } catch (e) {
          warn('Failed to save the format and sizing choices:', e);
        }
      });
    });

    // Local-storage mirrors of the AI values.
    for (const m of AI_MIRRORS) {
      let first = true;
      $effect(() => {
        const value = this.panel[m.field];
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
  }

  /** Puts the mirrored values back before the stored settings are read. */
  restoreMirrors(): void {
    this.remembered = readChoices();
    try {
      for (const m of AI_MIRRORS) {
        const raw = readStorage(m.key);
        if (raw == null || raw === '') continue;
        if (m.kind === 'boolean') (this.panel as unknown as Record<string, unknown>)[m.field] = raw === 'true';
        else {
          const n = parseFloat(raw);
          if (Number.isFinite(n)) (this.panel as unknown as Record<string, unknown>)[m.field] = n;
        }
      }
    } catch (e) {
      warn('Failed to load AI parameter preferences:', e);
    }
  }

  /** Fills the panel from the stored settings and settles the UI's language; throws when the read fails. */
  async load(): Promise<void> {
    const settings = await invoke<AppSettings>('get_settings');
    const controls = controlsFromSettings(settings);
    this.panel.applyControls(controls);
    this.applyRemembered(controls.selectedFormats[0]);
    await settingsWrites.run(() => reconcile_startup_locale(settings, invoke));
  }

  /**
   * The remembered formats replace the stored one only while they start with it: a
   * format saved since by another writer wins. The sizing lives only here.
   */
  private applyRemembered(storedFormat: string | undefined): void {
    const { formats, sizing } = this.remembered;
    if (formats && formats[0] === storedFormat) this.panel.selectedFormats = [...formats];
    if (sizing) {
      this.panel.sizingMode = sizing.mode;
      if (sizing.maxWidth != null) this.panel.maxWidth = sizing.maxWidth;
      this.panel.targetResizeWidth = sizing.targetWidth;
    }
  }

  /** From now on a change of a saved value is written back. */
  arm(): void {
    this.saveBaseline = JSON.stringify({ ...this.panel.settingsControls(), locale: currentLocale() });
    this.ready = true;
  }

  scheduleSave(): void {
    if (!this.ready) return;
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
        const newSettings = mergeSettings(read, this.panel.settingsControls(), currentLocale());
        await invoke('update_settings', { newSettings });
      } catch (e) {
        logError('[Settings] Failed to save UI settings:', e);
      }
    });
  }

  dispose(): void {
    if (this.saveTimer) clearTimeout(this.saveTimer);
    this.saveTimer = null;
  }
}
