import { flushSync } from 'svelte';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { settingsWrites } from '../settings';
import { createPage, settle } from '../../test/page.svelte';
import { settingsBackend, storedSettings } from '../../test/fakeBridge';
import { SAVE_DELAY_MS } from './settingsBinding.svelte';
import { invoke } from '../bridge';
import { change_locale, currentLocale, setLocale } from '../i18n';

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

async function startedPage(settings: ReturnType<typeof storedSettings>, extra = {}) {
  const backend = settingsBackend(settings, extra);
  const { page, destroy } = createPage();
  await page.start();
  await settle();
  return { ...backend, page, destroy };
}

describe('settings binding', () => {
  it('saves once, 400 ms after the last of several quick changes, keeping keys the page does not own', async () => {
    const { bridge, store, page } = await startedPage(storedSettings());
    expect(page.settings.ready).toBe(true);
    const reads = bridge.callsOf('get_settings').length;

    for (const q of [70, 65, 60]) {
      page.panel.quality = q;
      flushSync();
      await vi.advanceTimersByTimeAsync(100);
    }
    expect(bridge.callsOf('update_settings')).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(SAVE_DELAY_MS);
    await settle();

    expect(bridge.callsOf('get_settings')).toHaveLength(reads + 1);
    expect(bridge.callsOf('update_settings')).toHaveLength(1);
    const saved = store.settings as ReturnType<typeof storedSettings>;
    expect(saved.output.quality).toBe(60);
    // What the page does not own goes back as read.
    expect(saved.output.naming).toBe('keep');
    expect(saved.ai.model_dir).toBe('/models');
    expect(saved.thumbnail).toEqual({ max_width: 400 });
    expect(saved.jobs_dir).toBe('/jobs');
    expect(saved.max_threads).toBe(7);
    expect(saved.has_seen_onboarding).toBe(true);
  });

  it.each([
    {
      name: 'a null face confidence shows 60 and is first saved as 0.6',
      stored: storedSettings({ ai: { face_confidence: null } }),
      check: (p: any) => expect(p.panel.faceConfidence).toBe(60),
      change: (p: any) => (p.panel.quality = 50),
      saved: (s: any) => expect(s.ai.face_confidence).toBe(0.6),
    },
    {
      name: 'an upscale factor of 4 turns upscaling on; turning it off saves null and keeps the factor',
      stored: storedSettings({ ai: { upscale_factor: 4 } }),
      check: (p: any) => expect([p.panel.upscaleEnabled, p.panel.upscaleFactor]).toEqual([true, 4]),
      change: (p: any) => (p.panel.upscaleEnabled = false),
      saved: (s: any) => expect([s.ai.upscale_factor, s.ai.enabled]).toEqual([null, false]),
    },
    {
      name: 'a custom folder ticked but empty is saved as null',
      stored: storedSettings({ output: { use_custom_output_dir: true, custom_output_dir: '' } }),
      check: (p: any) => expect(p.panel.useCustomOutputDir).toBe(true),
      change: (p: any) => (p.panel.preserveExif = true),
      saved: (s: any) => expect([s.output.use_custom_output_dir, s.output.custom_output_dir, s.output.preserve_exif]).toEqual([true, null, true]),
    },
    {
      name: 'png stays the saved format while it is first',
      stored: storedSettings({ output: { format: 'png' } }),
      check: (p: any) => expect(p.panel.selectedFormats).toEqual(['png']),
      change: (p: any) => (p.panel.selectedFormats = ['png', 'webp']),
      saved: (s: any) => expect(s.output.format).toBe('png'),
    },
    {
      name: 'removing the background is saved as the two flags and turns the AI section on',
      stored: storedSettings({ ai: { blur_background: true } }),
      check: (p: any) => expect(p.panel.backgroundEffect).toBe('blur'),
      change: (p: any) => (p.panel.backgroundEffect = 'remove'),
      saved: (s: any) => expect([s.ai.remove_background, s.ai.blur_background, s.ai.enabled]).toEqual([true, false, true]),
    },
    {
      name: 'an emptied watermark path is saved as null',
      stored: storedSettings({ watermark: { enabled: true, image_path: '/w.png' } }),
      check: (p: any) => expect([p.panel.watermarkEnabled, p.panel.watermarkPath]).toEqual([true, '/w.png']),
      change: (p: any) => p.panel.clearWatermark(),
      saved: (s: any) => expect([s.watermark.enabled, s.watermark.image_path]).toEqual([false, null]),
    },
  ])('$name', async ({ stored, check, change, saved }) => {
    const { store, page } = await startedPage(stored);
    check(page);
    change(page);
    flushSync();
    await vi.advanceTimersByTimeAsync(SAVE_DELAY_MS);
    await settle();
    saved(store.settings);
  });

  it('schedules nothing for changes made before the settings were read, and nothing after a failed read', async () => {
    const { bridge, page } = await startedPage(storedSettings(), {
      get_settings: () => {
        throw 'Lock error: poisoned';
      },
    });
    expect(page.messages.errorMessage).toBe('Failed to load settings: Lock error: poisoned');
    expect(page.settings.ready).toBe(false);
    page.panel.quality = 42;
    flushSync();
    await vi.advanceTimersByTimeAsync(SAVE_DELAY_MS * 3);
    expect(bridge.callsOf('update_settings')).toHaveLength(0);
  });

  it('lets the stored settings win over the local-storage mirror, and rewrites the mirror', async () => {
    localStorage.setItem('tarnwick.ai_face_confidence', '75');
    localStorage.setItem('tarnwick.ai_detection_mirror_scan', 'true');
    const { page } = await startedPage(storedSettings({ ai: { face_confidence: 0.5 } }));
    expect(page.panel.faceConfidence).toBe(50);
    expect(page.panel.detectionMirrorScan).toBe(false);
    expect(localStorage.getItem('tarnwick.ai_face_confidence')).toBe('50');
  });

  it('does not lose another writer\'s change made while a save is waiting to read', async () => {
    const { store, page } = await startedPage(storedSettings({ has_seen_onboarding: false }));
    let release!: () => void;
    const gate = new Promise<void>((r) => (release = r));
    // The onboarding dialog marks the tutorial seen (read, then write) while the page saves.
    const other = settingsWrites.run(async () => {
      await gate;
      store.settings = { ...store.settings, has_seen_onboarding: true };
    });
    page.panel.quality = 33;
    const pageSave = page.settings.saveNow();
    release();
    await Promise.all([pageSave, other]);
    const s = store.settings as any;
    expect(s.has_seen_onboarding).toBe(true);
    expect(s.output.quality).toBe(33);
  });
});

describe('choices that last across a restart', () => {
  it('brings back every selected format, the sizing mode with its width, and the chosen language', async () => {
    const first = await startedPage(storedSettings());
    first.page.panel.selectedFormats = ['webp', 'png', 'jpeg'];
    first.page.panel.sizingMode = 'max-width';
    first.page.panel.maxWidth = 1200;
    flushSync();
    expect(await change_locale('de-DE', invoke)).toBe(true);
    await vi.advanceTimersByTimeAsync(SAVE_DELAY_MS);
    await settle();
    first.page.dispose();
    first.destroy();

    // The back end forgets the language between runs and answers English.
    setLocale('en-US');
    const saved = { ...(first.store.settings as ReturnType<typeof storedSettings>), locale: 'en-US' };
    expect(saved.output.format).toBe('webp');
    const second = await startedPage(saved);
    expect(second.page.panel.selectedFormats).toEqual(['webp', 'png', 'jpeg']);
    expect([second.page.panel.sizingMode, second.page.panel.maxWidth]).toEqual(['max-width', 1200]);
    expect(currentLocale()).toBe('de-DE');
    setLocale('en-US');
  });

  it.each([
    {
      name: 'a format saved since by another writer wins over the remembered list',
      formats: '["webp","png"]',
      sizing: '{"mode":"target-resize","maxWidth":1600,"targetWidth":800}',
      stored: 'png',
      want: [['png'], 'target-resize', 800],
    },
    {
      name: 'damaged entries are forgotten',
      formats: '["webp",',
      sizing: '{"mode":"sideways"}',
      stored: 'webp',
      want: [['webp'], 'none', null],
    },
  ])('$name', async ({ formats, sizing, stored, want }) => {
    localStorage.setItem('tarnwick.selected_formats', formats);
    localStorage.setItem('tarnwick.sizing', sizing);
    const { page } = await startedPage(storedSettings({ output: { format: stored } }));
    expect([page.panel.selectedFormats, page.panel.sizingMode, page.panel.targetResizeWidth]).toEqual(want);
  });
});
