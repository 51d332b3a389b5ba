import { afterEach } from 'vitest';
import { setTransport } from '../lib/bridge';

afterEach(() => {
  setTransport(null);
  localStorage.clear();
});
