import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { cleanup, fireEvent, render, screen } from '@testing-library/svelte';
import { get } from 'svelte/store';

import LanguageSelector from './LanguageSelector.svelte';
import { init_localisation, locale, setLocale, type Invoke } from '../i18n';

const settings = { output: { quality: 80 }, locale: 'en-US', max_threads: 2 };

function bridge(failOn?: string) {
  const calls: string[] = [];
  const invoke = vi.fn(async (command: string) => {
    calls.push(command);
    if (command === failOn) throw 'settings file is read-only';
    return command === 'get_settings' ? settings : null;
  }) as unknown as Invoke;
  return { invoke, calls };
}

beforeAll(() => {
  init_localisation();
});

beforeEach(() => {
  setLocale('en-US');
  vi.spyOn(console, 'log').mockImplementation(() => {});
});

afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

const toggle = () => screen.getByRole('button', { name: /Select language|Choisir la langue|Sprache auswählen/ });

describe('LanguageSelector', () => {
  it('lists the seven languages, saves the choice and switches the whole UI', async () => {
    const { invoke, calls } = bridge();
    render(LanguageSelector, { invoke });
    expect(toggle().textContent).toContain('English');
    expect(toggle().getAttribute('title')).toBe('Choose your preferred language for the interface');

    await fireEvent.click(toggle());
    const options = screen.getAllByRole('option').map((li) => li.textContent?.replace(/\s+/g, ' ').trim());
    expect(options).toEqual([
      'English English ✓',
      'Deutsch German',
      'Español Spanish',
      'Français French',
      '日本語 Japanese',
      'Português (Brasil) Portuguese (Brazil)',
      '简体中文 Chinese (Simplified)',
    ]);

    await fireEvent.click(screen.getByText('Français'));
    await vi.waitFor(() => expect(get(locale)).toBe('fr-FR'));
    expect(calls).toEqual(['get_settings', 'update_settings']);
    expect(screen.queryAllByRole('option')).toEqual([]);
    expect(toggle().textContent).toContain('Français');
    expect(toggle().getAttribute('title')).toBe("Choisir la langue de l'interface");
  });

  it('keeps the language and the open list when the settings cannot be saved', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const { invoke, calls } = bridge('update_settings');
    render(LanguageSelector, { invoke });
    await fireEvent.click(toggle());
    await fireEvent.click(screen.getByText('Deutsch'));
    await vi.waitFor(() => expect(calls).toContain('log_error'));
    expect(get(locale)).toBe('en-US');
    expect(screen.getAllByRole('option')).toHaveLength(7);
  });

  it('closes the list on a click outside it, not on one inside', async () => {
    const { invoke } = bridge();
    render(LanguageSelector, { invoke });
    await fireEvent.click(toggle());
    await fireEvent.click(screen.getByRole('listbox'));
    expect(screen.getAllByRole('option')).toHaveLength(7);
    await fireEvent.click(document.body);
    expect(screen.queryAllByRole('option')).toEqual([]);
  });

  it('shows English, with nothing marked, for a locale it does not ship', async () => {
    const { invoke } = bridge();
    setLocale('it-IT');
    render(LanguageSelector, { invoke });
    expect(toggle().textContent).toContain('English');
    await fireEvent.click(toggle());
    expect(screen.queryByText('✓')).toBeNull();
  });
});
