import { describe, expect, it, vi } from 'vitest';
import { consoleMessage, mirror_console } from './console';

describe('console mirroring', () => {
  it.each([
    { args: ['a', { b: 1 }, 2], text: 'a {"b":1} 2' },
    { args: ['Failed:', 'Lock error: poisoned'], text: 'Failed: Lock error: poisoned' },
    { args: [new Error('boom')], text: '{}' },
    { args: [null], text: 'null' },
    { args: [[1, 'x'], undefined, true], text: '[1,"x"] undefined true' },
  ])('writes $args as $text', ({ args, text }) => {
    expect(consoleMessage(args)).toBe(text);
  });

  it('sends log, warn and error to the matching commands after the browser console, and swallows failures', async () => {
    const sent: [string, string][] = [];
    const kept = { log: vi.spyOn(console, 'log').mockImplementation(() => {}), warn: vi.spyOn(console, 'warn').mockImplementation(() => {}), error: vi.spyOn(console, 'error').mockImplementation(() => {}) };
    mirror_console(async (command, message) => {
      sent.push([command, message]);
      if (command === 'log_error') throw 'channel closed';
    });
    console.log('x', 1);
    console.warn(null);
    console.error('e');
    console.info('not mirrored');
    await Promise.resolve();
    expect(sent).toEqual([
      ['log_info', 'x 1'],
      ['log_warn', 'null'],
      ['log_error', 'e'],
    ]);
    expect(kept.log).toHaveBeenCalledWith('x', 1);
    expect(kept.error).toHaveBeenCalledTimes(1);
  });
});
