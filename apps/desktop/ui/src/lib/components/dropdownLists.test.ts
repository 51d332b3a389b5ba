import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { fireEvent, render, screen } from '@testing-library/svelte';
import { tick } from 'svelte';
import { get } from 'svelte/store';

import FormatSelector from './FormatSelector.svelte';
import LanguageSelector from './LanguageSelector.svelte';
import { locale, setLocale, type Invoke } from '../i18n';

// The two lists that drop down from a button: the formats (several may be chosen) and
// the languages (one). Both must be usable without a mouse and must never stay open
// over the controls below once the focus has gone elsewhere.

interface Mounted {
  trigger: HTMLElement;
  /** What choosing an option did, as the widget's owner sees it. */
  chosen: () => unknown[];
}

const widgets = [
  {
    name: 'format list',
    multiselectable: 'true',
    options: ['JPEG', 'PNG', 'WEBP'],
    // Opens on the first chosen format.
    focusedAtOpen: 'PNG',
    mount(): Mounted {
      const onchange = vi.fn();
      render(FormatSelector, { availableFormats: ['jpeg', 'png', 'webp'], selectedFormats: ['png'], onchange });
      return { trigger: screen.getByTestId('format-selector'), chosen: () => onchange.mock.calls.map((c) => c[0]) };
    },
    // Space and Enter tick a format and the list stays open for the next one.
    staysOpenAfterChoice: true,
    afterSpaceOnLast: [['png', 'webp']],
    // Letters typed one after another, and the option each leaves focused.
    // "jp" still begins JPEG; "jpx" and "x" begin nothing; "p" alone then finds PNG.
    typed: [['w', 'WEBP'], ['j', 'JPEG'], ['p', 'JPEG'], ['x', 'JPEG'], ['p', 'PNG']],
  },
  {
    name: 'language list',
    multiselectable: null,
    options: ['English', 'Deutsch', 'Español', 'Français', '日本語', 'Português (Brasil)', '简体中文'],
    // Opens on the current language.
    focusedAtOpen: 'English',
    mount(): Mounted {
      const invoke = vi.fn(async (command: string) => (command === 'get_settings' ? { locale: 'en-US' } : null));
      render(LanguageSelector, { invoke: invoke as unknown as Invoke });
      return {
        trigger: screen.getByRole('button', { name: 'Select language' }),
        chosen: () => (invoke.mock.calls.some((c) => c[0] === 'update_settings') ? [get(locale)] : []),
      };
    },
    // Choosing a language closes the list and gives the focus back to the button.
    staysOpenAfterChoice: false,
    afterSpaceOnLast: ['zh-CN'],
    // "e" after Português goes round to English, "e" again on to Español; "de" still begins
    // Deutsch.
    typed: [['f', 'Français'], ['p', 'Português (Brasil)'], ['e', 'English'], ['e', 'Español'], ['日', '日本語'],
      ['d', 'Deutsch'], ['e', 'Deutsch']],
  },
];

const focusedName = () => {
  const el = document.activeElement as HTMLElement | null;
  return el?.getAttribute('role') === 'option' ? (el.querySelector('.name, .native')?.textContent ?? '') : el?.tagName;
};
const key = async (k: string) => {
  await fireEvent.keyDown(document.activeElement as HTMLElement, { key: k });
  await tick();
};

beforeEach(() => {
  setLocale('en-US');
  vi.spyOn(console, 'log').mockImplementation(() => {});
});

afterEach(() => {
  vi.restoreAllMocks();
  document.querySelectorAll('.outside').forEach((e) => e.remove());
});

describe.each(widgets)('$name', (w) => {
  it('is announced as a list box of options, the chosen ones marked', async () => {
    const { trigger } = w.mount();
    expect(trigger.getAttribute('aria-haspopup')).toBe('listbox');
    expect(trigger.getAttribute('aria-expanded')).toBe('false');
    await fireEvent.click(trigger);
    const list = screen.getByRole('listbox');
    expect(trigger.getAttribute('aria-expanded')).toBe('true');
    expect(trigger.getAttribute('aria-controls')).toBe(list.id);
    expect(list.getAttribute('aria-multiselectable')).toBe(w.multiselectable);
    expect(list.getAttribute('aria-labelledby')).toBeTruthy();
    const options = screen.getAllByRole('option');
    expect(options.map((o) => o.querySelector('.name, .native')?.textContent)).toEqual(w.options);
    expect(options.filter((o) => o.getAttribute('aria-selected') === 'true').map((o) => o.querySelector('.name, .native')?.textContent))
      .toEqual([w.focusedAtOpen]);
    // Nothing inside an option takes the focus or a click of its own.
    expect(list.querySelectorAll('input, button, a')).toHaveLength(0);
  });

  it('moves with the arrows, Home and End, and acts on Space', async () => {
    const { trigger, chosen } = w.mount();
    await fireEvent.click(trigger);
    await tick();
    expect(focusedName()).toBe(w.focusedAtOpen);
    const last = w.options[w.options.length - 1];
    await key('End');
    expect(focusedName()).toBe(last);
    await key('ArrowDown');
    expect(focusedName()).toBe(last);
    await key('Home');
    expect(focusedName()).toBe(w.options[0]);
    await key('ArrowUp');
    expect(focusedName()).toBe(w.options[0]);
    await key('ArrowDown');
    expect(focusedName()).toBe(w.options[1]);
    await key('End');
    await key(' ');
    await vi.waitFor(() => expect(chosen()).toEqual(w.afterSpaceOnLast));
    await tick();
    if (w.staysOpenAfterChoice) {
      expect(screen.getByRole('listbox')).toBeTruthy();
      expect(focusedName()).toBe(last);
    } else {
      expect(screen.queryByRole('listbox')).toBeNull();
      expect(document.activeElement).toBe(trigger);
    }
  });

  it('moves to the option that the typed letters begin', async () => {
    const { trigger, chosen } = w.mount();
    await fireEvent.click(trigger);
    await tick();
    const seen = [];
    for (const [letter] of w.typed) {
      await key(letter);
      seen.push([letter, focusedName()]);
    }
    expect(seen).toEqual(w.typed);
    expect(screen.getByRole('listbox')).toBeTruthy();
    expect(chosen()).toEqual([]);
  });

  it('acts on Enter as on Space', async () => {
    const { trigger, chosen } = w.mount();
    await fireEvent.click(trigger);
    await tick();
    await key('End');
    await key('Enter');
    await vi.waitFor(() => expect(chosen()).toEqual(w.afterSpaceOnLast));
  });

  it('closes on Escape with the focus back on its button, and opens again from the keyboard', async () => {
    const { trigger, chosen } = w.mount();
    await fireEvent.click(trigger);
    await tick();
    const escape = new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true });
    document.activeElement!.dispatchEvent(escape);
    await tick();
    // Handled here: a dialog around the widget must not close with it.
    expect(escape.defaultPrevented).toBe(true);
    expect(screen.queryByRole('listbox')).toBeNull();
    expect(document.activeElement).toBe(trigger);
    expect(trigger.getAttribute('aria-expanded')).toBe('false');

    await key('ArrowUp');
    expect(focusedName()).toBe(w.options[w.options.length - 1]);
    await key('Escape');
    await key('ArrowDown');
    expect(focusedName()).toBe(w.options[0]);
    expect(chosen()).toEqual([]);
  });

  it('closes when the focus leaves it, not while it stays inside', async () => {
    const { trigger } = w.mount();
    const outside = document.body.appendChild(document.createElement('button'));
    outside.className = 'outside';
    await fireEvent.click(trigger);
    await tick();
    // Shift+Tab from the list lands on its own button: still open.
    trigger.focus();
    await tick();
    expect(screen.getByRole('listbox')).toBeTruthy();
    screen.getAllByRole('option')[1].focus();
    // Tab past the list to the next control.
    outside.focus();
    await tick();
    expect(document.activeElement).toBe(outside);
    expect(screen.queryByRole('listbox')).toBeNull();
    expect(trigger.getAttribute('aria-expanded')).toBe('false');
  });
});
