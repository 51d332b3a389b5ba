// Every message key written literally in the page's code must exist in the English table:
// a misspelt key would show itself as text on the page.
import { describe, expect, it } from 'vitest';
import en from './i18n/locales/en-US.json';

// The page's sources as text, tests left out.
const files = import.meta.glob(['../**/*.svelte', '../**/*.ts', '!../**/*.test.ts'], {
  query: '?raw',
  import: 'default',
  eager: true,
}) as Record<string, string>;

function has(table: unknown, key: string): boolean {
  let node = table;
  for (const part of key.split('.')) {
    if (node === null || typeof node !== 'object') return false;
    node = (node as Record<string, unknown>)[part];
  }
  return typeof node === 'string';
}

describe('message keys in the code', () => {
  it('all exist in the English table', () => {
    const used = new Set<string>();
    for (const text of Object.values(files)) {
      // Any quoted dotted literal that starts with one of the table's families is a key,
      // whether it is passed to $t directly or kept in a component's table of options.
      for (const m of text.matchAll(/'([a-z0-9_]+(?:\.[a-z0-9_]+)+)'/g)) {
        if (m[1].split('.')[0] in en) used.add(m[1]);
      }
    }
    expect(used.size).toBeGreaterThan(0);
    const missing = [...used].filter((k) => !has(en, k));
    expect(missing).toEqual([]);
  });
});
