import { render, screen } from '@testing-library/svelte';
import { flushSync } from 'svelte';
import { afterEach, describe, expect, it } from 'vitest';
import { settingsBackend, storedSettings } from '../../test/fakeBridge';
import { settle } from '../../test/page.svelte';
import { setLocale } from '../i18n';
import { PageState } from '../state/page.svelte';
import MainPage from './MainPage.svelte';

describe('main page', () => {
  afterEach(() => setLocale('en-US'));

  // The language tick feeds the rules that re-run on a change of language (the settings'
  // save key among them): it must move once per change, and not with every other update, or
  // each progress event of a run pays for a storm of those rules.
  it('moves the language tick once per change of language, not with progress', async () => {
    const { bridge } = settingsBackend(storedSettings());
    const page = new PageState();
    render(MainPage, { page });
    await settle();
    const start = page.localeTick;
    for (let i = 1; i <= 3; i++) {
      bridge.emit('batch-progress', { processed: i, total: 4, successes: i, failures: 0, current_file: `f${i}.jpg`, file_progress: 0.5 });
      flushSync();
    }
    expect(page.run.processedFiles).toBe(3);
    expect(page.localeTick).toBe(start);
    setLocale('de-DE');
    flushSync();
    expect(page.localeTick).toBe(start + 1);
  });

  it.each([
    { locale: 'en-US', sign: /\d%$/, counter: '1,234 / 20,000' },
    { locale: 'de-DE', sign: /\d\u00a0%$/, counter: '1.234 / 20.000' },
    { locale: 'fr-FR', sign: /\d\u00a0%$/, counter: '1\u202f234 / 20\u202f000' },
  ])('writes every percentage and the filter count as $locale does', async ({ locale, sign, counter }) => {
    settingsBackend(
      storedSettings({
        watermark: { enabled: true, image_path: '/w.png' },
        ai: { remove_background: true, privacy_blur: true },
      }),
    );
    setLocale(locale);
    const page = new PageState();
    render(MainPage, { page });
    await settle();
    page.panel.smartFilterEnabled = true;
    flushSync();
    // Watermark opacity and size, removal threshold, face confidence, match certainty, duplicate tolerance.
    const percents = [...document.querySelectorAll('.field-label')].map((l) => l.textContent!.trim()).filter((t) => t.endsWith('%'));
    expect(percents).toHaveLength(6);
    for (const text of percents) expect(text).toMatch(sign);

    page.filter.progress = { current: 1234, total: 20000, currentFile: 'a.jpg' };
    page.filter.filtering = true;
    flushSync();
    expect(screen.getByTestId('filter-count').textContent).toBe(counter);
  });
});
