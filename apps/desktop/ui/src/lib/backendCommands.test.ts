// The page against the back end's command table (lib/backendCommands.json, kept current by
// the back end's own test): the commands the page's code names exist, and the check the fake
// bridge applies to every call of every test finds the faults it is there for.
import { describe, expect, it } from 'vitest';
import { callProblems, isCommand } from '../test/commandShapes';

const sources = import.meta.glob(['../**/*.svelte', '../**/*.ts', '!../**/*.test.ts', '!../test/**'], {
  query: '?raw',
  import: 'default',
  eager: true,
}) as Record<string, string>;

describe('back-end commands', () => {
  it('every command the page names is in the table', () => {
    const named = new Set<string>();
    for (const text of Object.values(sources)) {
      for (const m of text.matchAll(/\binvoke(?:<[^>(]*>)?\(\s*'([^']+)'/g)) named.add(m[1]);
    }
    expect(named.size).toBeGreaterThan(10);
    expect([...named].filter((name) => !isCommand(name))).toEqual([]);
  });

  const item = {
    input_path: '/a.jpg',
    output_path: '/a.webp',
    target_formats: ['webp'],
    quality: 80,
    preserve_exif: false,
    auto_rotate: true,
  };
  it.each([
    { call: ['get_thumbnail_data_url', { path: '/a.jpg', maxSize: 80 }], want: [] },
    { call: ['get_thumbnail_data_url', { path: '/a.jpg', maxSize: null }], want: [] },
    { call: ['convert_files_with_progress', { items: [item] }], want: [] },
    { call: ['get_thumbnail_dataurl', { path: '/a.jpg' }], want: ['get_thumbnail_dataurl: no such command'] },
    { call: ['get_thumbnail_data_url', { path: '/a.jpg', max_size: 80 }], want: ['get_thumbnail_data_url: argument max_size is not read by the back end'] },
    { call: ['get_thumbnail_data_url', { maxSize: 80 }], want: ['get_thumbnail_data_url: argument path missing'] },
    { call: ['get_thumbnail_data_url', { path: '/a.jpg', maxSize: '80' }], want: ['get_thumbnail_data_url.maxSize: "80" is not number'] },
    { call: ['convert_files_with_progress', { items: item }], want: ['convert_files_with_progress.items: not a list'] },
    {
      call: ['convert_files_with_progress', { items: [{ ...item, quality: undefined, ai_upscale_x: true }] }],
      want: ['convert_files_with_progress.items[0].ai_upscale_x: not a field the back end reads', 'convert_files_with_progress.items[0].quality: required field missing'],
    },
  ])('call $call.0 with $call.1', ({ call, want }) => {
    const [command, args] = call as [string, Record<string, unknown>];
    expect(callProblems(command, args)).toEqual(want);
  });
});
