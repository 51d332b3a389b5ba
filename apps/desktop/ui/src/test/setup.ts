import { cleanup } from '@testing-library/svelte';
import { afterEach, beforeAll } from 'vitest';
import { setTransport } from '../lib/bridge';
import { init_localisation, setLocale } from '../lib/i18n';

// Components are tested with the English texts, whatever the machine's language.
beforeAll(() => {
  init_localisation();
  setLocale('en-US');
});

afterEach(() => {
  cleanup();
  setTransport(null);
  localStorage.clear();
});
