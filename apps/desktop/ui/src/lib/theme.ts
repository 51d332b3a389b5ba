// The light/dark theme shared by the whole front end: remembered in local
// storage under "theme" and mirrored to a class on the body.

import { writable } from 'svelte/store';
import { readStorage, writeStorage } from './storage';

export const THEME_KEY = 'theme';

function initialTheme(): string {
  const stored = readStorage(THEME_KEY);
  return stored ? stored : 'dark';
}

export const theme = writable<string>(initialTheme());

let shown: string | null = null;

theme.subscribe((value) => {
  try {
    writeStorage(THEME_KEY, value);
  } catch {
    // Without storage the theme is simply not remembered.
  }
  if (typeof document !== 'undefined' && document.body) {
    // The class of an earlier unknown value goes too, so that only one theme class is ever set.
    document.body.classList.remove('light-theme', 'dark-theme');
    if (shown) document.body.classList.remove(`${shown}-theme`);
    document.body.classList.add(`${value}-theme`);
    shown = value;
  }
});

export function toggleTheme(): void {
  theme.update((v) => (v === 'light' ? 'dark' : 'light'));
}

export function logoFor(value: string): string {
  return value === 'dark' ? '/tarnwick-logo-dark.svg' : '/tarnwick-logo-color.svg';
}
