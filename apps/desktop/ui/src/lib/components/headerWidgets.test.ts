import { fireEvent, render, screen } from '@testing-library/svelte';
import { get } from 'svelte/store';
import { describe, expect, it, vi } from 'vitest';
import { FakeBridge } from '../../test/fakeBridge';
import LogLevelBadge from './LogLevelBadge.svelte';

async function freshTheme() {
  vi.resetModules();
  return import('../theme');
}

describe('theme', () => {
  it.each([
    { stored: null, first: 'dark', after: 'light' },
    { stored: 'light', first: 'light', after: 'dark' },
    { stored: 'blue', first: 'blue', after: 'light' },
  ])('starts $first from $stored and toggles to $after, mirrored to storage and the body', async ({ stored, first, after }) => {
    if (stored) localStorage.setItem('theme', stored);
    const { theme, toggleTheme, logoFor } = await freshTheme();
    expect(get(theme)).toBe(first);
    expect(localStorage.getItem('theme')).toBe(first);
    expect([...document.body.classList].filter((c) => c.endsWith('-theme'))).toEqual([`${first}-theme`]);
    toggleTheme();
    expect(localStorage.getItem('theme')).toBe(after);
    expect([...document.body.classList].filter((c) => c.endsWith('-theme'))).toEqual([`${after}-theme`]);
    expect(logoFor(after)).toBe(after === 'dark' ? '/tarnwick-logo-dark.svg' : '/tarnwick-logo-color.svg');
  });
});

describe('log-level badge', () => {
  it.each([
    { start: 'info', clicks: ['debug', 'error'] },
    { start: 'trace', clicks: ['error', 'debug'] },
  ])('from $start, clicks set $clicks', async ({ start, clicks }) => {
    let level = start;
    const bridge = new FakeBridge({
      get_log_level: () => level,
      set_log_level: (a) => {
        level = String(a.level);
        return null;
      },
    });
    render(LogLevelBadge);
    const badge = await screen.findByTestId('log-level-badge');
    await vi.waitFor(() => expect(badge.getAttribute('aria-pressed')).toBe(String(start === 'trace')));
    for (const want of clicks) {
      await fireEvent.click(badge);
      await vi.waitFor(() => expect(level).toBe(want));
    }
    expect(bridge.callsOf('set_log_level').map((c) => c.args.level)).toEqual(clicks);
  });

  it('changes nothing when the back end refuses the new level', async () => {
    const bridge = new FakeBridge({
      get_log_level: () => 'error',
      set_log_level: () => {
        throw 'Invalid log level: x';
      },
    });
    vi.spyOn(console, 'error').mockImplementation(() => {});
    render(LogLevelBadge);
    const badge = await screen.findByTestId('log-level-badge');
    await fireEvent.click(badge);
    await fireEvent.click(badge);
    // Still in normal mode: both clicks asked for "debug".
    expect(bridge.callsOf('set_log_level').map((c) => c.args.level)).toEqual(['debug', 'debug']);
    expect(badge.getAttribute('aria-pressed')).toBe('false');
  });
});
