import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { cleanup, fireEvent, render, screen, waitFor } from '@testing-library/svelte';
import { tick } from 'svelte';

import HelpDialog, { HELP_SECTIONS, sanitize_help } from './HelpDialog.svelte';
import { FALLBACK_LOCALE, init_localisation, locale, setLocale } from '../i18n';

function page(code: string): string {
  const sections = HELP_SECTIONS.map(
    (s) => `<section id="${s.id}"><h2>${code} ${s.id}</h2><p>text of ${s.id}</p></section>`,
  ).join('');
  return `<!DOCTYPE html><html lang="${code}"><head><meta charset="utf-8"><title>Help ${code}</title></head>` +
    `<body><h1>Help ${code}</h1>${sections}</body></html>`;
}

type Answer = { status: number; body?: string } | 'network-error';

/** A fake server for the help pages; records every URL asked for. */
function serve(answers: Record<string, Answer>) {
  const urls: string[] = [];
  const fetchMock = vi.fn(async (url: string) => {
    urls.push(url);
    const answer = answers[url] ?? { status: 404 };
    if (answer === 'network-error') throw new TypeError('Load failed');
    return new Response(answer.body ?? '', { status: answer.status });
  });
  vi.stubGlobal('fetch', fetchMock);
  return urls;
}

const ok = (code: string): Answer => ({ status: 200, body: page(code) });

const content = () => document.querySelector('.help-content') as HTMLElement;

beforeAll(() => {
  init_localisation();
});

beforeEach(() => {
  setLocale(FALLBACK_LOCALE);
  Element.prototype.scrollIntoView = vi.fn();
});

afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
  document.body.style.overflow = '';
});

describe('sanitize_help', () => {
  it('keeps structure, text and links, and drops everything that could act or load', () => {
    const dirty =
      '<!DOCTYPE html><html><head><title>Secret title</title><meta name="x" content="y"></head><body>' +
      '<section id="overview" class="s" data-x="1" style="color:red"><h2 onclick="steal()">Overview</h2>' +
      '<p>Press <kbd>F1</kbd> for <code>help</code>, <font color="red">kept text</font>' +
      '<img src="x.png" onerror="steal()"><script>steal()</script></p>' +
      '<a href="#quick-mode">next</a> <a href="javascript:steal()">bad</a>' +
      '<iframe src="https://example.com"></iframe></section></body></html>';
    const clean = sanitize_help(dirty);
    const doc = document.createElement('div');
    doc.innerHTML = clean;
    expect(doc.querySelector('section#overview.s')).not.toBeNull();
    expect(doc.querySelector('kbd')?.textContent).toBe('F1');
    expect(doc.querySelector('code')?.textContent).toBe('help');
    expect(doc.querySelector('a[href="#quick-mode"]')).not.toBeNull();
    expect(doc.textContent).toContain('kept text');
    for (const gone of ['script', 'img', 'iframe', 'font', 'meta', 'title', '[onclick]', '[onerror]', '[style]', '[data-x]']) {
      expect(doc.querySelector(gone), gone).toBeNull();
    }
    expect(clean).not.toContain('javascript:');
    expect(clean).not.toContain('steal');
    expect(clean).not.toContain('Secret title');
  });
});

describe('HelpDialog', () => {
  it('shows the page of the current locale and fetches it only once per locale', async () => {
    const urls = serve({ '/docs/help.de-DE.html': ok('de-DE') });
    setLocale('de-DE');
    const { rerender } = render(HelpDialog, { isOpen: true, onClose: () => {} });
    await waitFor(() => expect(content().querySelector('h1')?.textContent).toBe('Help de-DE'));
    expect(screen.getByRole('dialog').getAttribute('aria-labelledby')).toBe('help-modal-title');
    expect(screen.getByText('Hilfe und Dokumentation').id).toBe('help-modal-title');
    expect(screen.getByRole('link', { name: 'KI-Verbesserung' }).getAttribute('href')).toBe('#ai-enhancement');

    await rerender({ isOpen: false });
    await rerender({ isOpen: true });
    await waitFor(() => expect(content().querySelector('h1')?.textContent).toBe('Help de-DE'));
    expect(urls).toEqual(['/docs/help.de-DE.html']);
  });

  it.each([
    ['an error status', { status: 404 } as Answer, false],
    ['a failed fetch', 'network-error' as Answer, true],
  ])('falls back to the English page when the localized page gives %s', async (_what, answer, warns) => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const urls = serve({ '/docs/help.fr-FR.html': answer, '/docs/help.en-US.html': ok('en-US') });
    setLocale('fr-FR');
    render(HelpDialog, { isOpen: true, onClose: () => {} });
    await waitFor(() => expect(content().querySelector('h1')?.textContent).toBe('Help en-US'));
    expect(urls).toEqual(['/docs/help.fr-FR.html', '/docs/help.en-US.html']);
    const warned = warn.mock.calls.some((c) => c[0] === 'Failed to load help.fr-FR.html, falling back to en-US');
    expect(warned).toBe(warns);
  });

  it('says so in the current language when not even the English page can be fetched', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    serve({ '/docs/help.es-ES.html': 'network-error', '/docs/help.en-US.html': 'network-error' });
    setLocale('es-ES');
    render(HelpDialog, { isOpen: true, onClose: () => {} });
    await waitFor(() =>
      expect(content().textContent).toBe('No se ha podido cargar la documentación de ayuda. Inténtalo de nuevo.'),
    );
    expect(error.mock.calls[0][0]).toBe('Failed to load help documentation');
  });

  it('leaves the content empty when the English page answers with an error status', async () => {
    const urls = serve({ '/docs/help.en-US.html': { status: 500, body: 'oops' } });
    render(HelpDialog, { isOpen: true, onClose: () => {} });
    await waitFor(() => expect(urls).toEqual(['/docs/help.en-US.html']));
    await tick();
    expect(content().innerHTML.trim()).toBe('');
  });

  it('fetches the English page when no locale is set', async () => {
    const urls = serve({ '/docs/help.en-US.html': ok('en-US') });
    locale.set(null);
    render(HelpDialog, { isOpen: true, onClose: () => {} });
    await waitFor(() => expect(content().querySelector('h1')?.textContent).toBe('Help en-US'));
    expect(urls).toEqual(['/docs/help.en-US.html']);
  });

  it('shows the new language when the locale changes while open', async () => {
    const urls = serve({ '/docs/help.en-US.html': ok('en-US'), '/docs/help.ja-JP.html': ok('ja-JP') });
    render(HelpDialog, { isOpen: true, onClose: () => {} });
    await waitFor(() => expect(content().querySelector('h1')?.textContent).toBe('Help en-US'));
    setLocale('ja-JP');
    await waitFor(() => expect(content().querySelector('h1')?.textContent).toBe('Help ja-JP'));
    expect(screen.getByText('ヘルプとドキュメンテーション')).toBeTruthy();
    expect(urls).toEqual(['/docs/help.en-US.html', '/docs/help.ja-JP.html']);
  });

  it.each([
    { motion: 'no-preference', behavior: 'smooth' },
    // The stylesheet's reduced-motion rule cannot undo a smooth scroll that a script asks for.
    { motion: 'reduce', behavior: 'auto' },
  ])('scrolls to the target section once the page is shown ($behavior with $motion motion)', async ({ motion, behavior }) => {
    vi.stubGlobal('matchMedia', (query: string) => ({
      matches: query === `(prefers-reduced-motion: ${motion})`,
      media: query,
    }));
    serve({ '/docs/help.en-US.html': ok('en-US') });
    const scroll = vi.fn();
    Element.prototype.scrollIntoView = scroll;
    render(HelpDialog, { isOpen: true, targetSection: 'ai-enhancement', onClose: () => {} });
    await waitFor(() => expect(scroll).toHaveBeenCalledOnce(), { timeout: 1000 });
    expect(scroll.mock.contexts[0]).toBe(content().querySelector('#ai-enhancement'));
    expect(scroll.mock.calls[0][0]).toEqual({ behavior, block: 'start' });
  });

  it('scrolls at once from the navigation without following the link', async () => {
    serve({ '/docs/help.en-US.html': ok('en-US') });
    const scroll = vi.fn();
    Element.prototype.scrollIntoView = scroll;
    render(HelpDialog, { isOpen: true, onClose: () => {} });
    await waitFor(() => expect(content().querySelector('#batch-mode')).not.toBeNull());
    const link = screen.getByRole('link', { name: 'Batch Mode' });
    const notCancelled = await fireEvent.click(link);
    expect(notCancelled).toBe(false);
    expect(scroll.mock.contexts).toEqual([content().querySelector('#batch-mode')]);
  });

  it('keeps the page from scrolling while open and gives it back when closed or removed', async () => {
    serve({ '/docs/help.en-US.html': ok('en-US') });
    document.body.style.overflow = 'auto';
    const { rerender, unmount } = render(HelpDialog, { isOpen: true, onClose: () => {} });
    await tick();
    expect(document.body.style.overflow).toBe('hidden');
    await rerender({ isOpen: false });
    expect(document.body.style.overflow).toBe('auto');
    await rerender({ isOpen: true });
    expect(document.body.style.overflow).toBe('hidden');
    unmount();
    expect(document.body.style.overflow).toBe('auto');
  });

  describe('keyboard and focus', () => {
    async function openFrom(opener: HTMLElement) {
      serve({ '/docs/help.en-US.html': ok('en-US') });
      opener.focus();
      const onClose = vi.fn();
      const view = render(HelpDialog, { isOpen: true, onClose });
      await waitFor(() => expect(content().querySelector('h1')).not.toBeNull());
      await tick();
      return { onClose, ...view };
    }

    it('gives the close button the focus, closes on Escape and on the backdrop, and gives the focus back', async () => {
      const opener = document.body.appendChild(document.createElement('button'));
      const { onClose, rerender } = await openFrom(opener);
      const close = screen.getByRole('button', { name: 'Close Help' });
      expect(document.activeElement).toBe(close);
      const dialog = screen.getByTestId('help-dialog') as HTMLDialogElement;
      expect(dialog.open).toBe(true);
      expect(dialog.getAttribute('aria-labelledby')).toBe('help-modal-title');

      // Clicks inside the panel are not clicks on the backdrop.
      await fireEvent.click(content());
      await fireEvent.click(dialog.querySelector('.help-modal')!);
      expect(onClose).not.toHaveBeenCalled();
      const notCancelled = dialog.dispatchEvent(new Event('cancel', { cancelable: true }));
      expect(notCancelled).toBe(false);
      expect(onClose).toHaveBeenCalledOnce();
      await fireEvent.click(dialog);
      expect(onClose).toHaveBeenCalledTimes(2);

      await rerender({ isOpen: false });
      await tick();
      expect(document.activeElement).toBe(opener);
      opener.remove();
    });

    it('lets the keyboard reach the text, which scrolls on its own', async () => {
      await openFrom(document.body);
      const text = screen.getByRole('region', { name: 'Help and Documentation' });
      expect(text).toBe(content());
      expect(text.tabIndex).toBe(0);
      text.focus();
      expect(document.activeElement).toBe(text);
    });

    it('ignores Escape while closed', async () => {
      const onClose = vi.fn();
      render(HelpDialog, { isOpen: false, onClose });
      await fireEvent.keyDown(window, { key: 'Escape' });
      expect(onClose).not.toHaveBeenCalled();
      expect(document.querySelector('dialog')).toBeNull();
    });
  });
});
