// settings-keys.json is the page's share of the stored settings record: every key it writes
// and the JSON kinds it writes there. The back end's test reads the same file and checks that
// its settings writer has these keys with these kinds and that its reader takes them back.
import { describe, expect, it } from 'vitest';
import keys from './settings-keys.json';
import { controlsFromSettings, mergeSettings } from './settings';

function leaves(value: unknown, prefix = '', out = new Map<string, Set<string>>()) {
  if (value !== null && typeof value === 'object' && !Array.isArray(value)) {
    for (const [k, v] of Object.entries(value)) leaves(v, prefix ? `${prefix}.${k}` : k, out);
  } else {
    const kind = value === null ? 'null' : typeof value;
    if (!out.has(prefix)) out.set(prefix, new Set());
    out.get(prefix)!.add(kind);
  }
  return out;
}

describe('the page share of the settings record', () => {
  it('is exactly the keys and kinds the page writes', () => {
    const defaults = controlsFromSettings({});
    // Once with every optional value set, once with every one left empty.
    const full = mergeSettings({}, { ...defaults, upscaleEnabled: true, useCustomOutputDir: true, customOutputDir: '/out', watermarkPath: '/w.png' }, 'de-DE');
    const empty = mergeSettings({}, { ...defaults, backgroundRemovalThreshold: 0, faceConfidence: 0 }, 'en-US');
    const seen = leaves(full);
    for (const [path, kinds] of leaves(empty)) for (const k of kinds) seen.get(path)!.add(k);
    const written = Object.fromEntries([...seen].map(([path, kinds]) => [path, [...kinds].sort().join('|')]));
    const declared = Object.fromEntries(Object.entries(keys).map(([path, kinds]) => [path, kinds.split('|').sort().join('|')]));
    expect(written).toEqual(declared);
  });
});
