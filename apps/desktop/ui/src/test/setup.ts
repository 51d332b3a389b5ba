import { cleanup } from '@testing-library/svelte';
import { afterEach, beforeAll, expect } from 'vitest';
import { takeProblems } from './commandShapes';
import { setTransport } from '../lib/bridge';
import { init_localisation, setLocale } from '../lib/i18n';

// Components are tested with the English texts, whatever the machine's language.
beforeAll(() => {
  init_localisation();
  setLocale('en-US');
});

afterEach(() => {
  // Every call the page made through the fake bridge is one the back end would read.
  expect(takeProblems()).toEqual([]);
  cleanup();
  setTransport(null);
  localStorage.clear();
});
