import { cleanup } from '@testing-library/svelte';
import { afterEach } from 'vitest';
import { setTransport } from '../lib/bridge';

afterEach(() => {
  cleanup();
  setTransport(null);
  localStorage.clear();
});
