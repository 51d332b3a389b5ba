import { fireEvent, render, screen } from '@testing-library/svelte';
import { tick } from 'svelte';
import { describe, expect, it, vi } from 'vitest';
import { FakeBridge } from '../../test/fakeBridge';
import AboutDialog from './AboutDialog.svelte';
import OnboardingDialog from './OnboardingDialog.svelte';

const key = (k: string) => window.dispatchEvent(new KeyboardEvent('keydown', { key: k, bubbles: true }));

describe('onboarding dialog', () => {
  it.each([
    { name: 'Escape with the box ticked marks the tutorial seen', tick: true, keys: ['ArrowRight', 'Escape'], marked: 1 },
    { name: 'skipping without the box saves nothing', tick: false, keys: ['Escape'], marked: 0 },
    { name: 'Arrow Right on the last slide finishes', tick: false, keys: ['ArrowLeft', 'ArrowRight', 'ArrowRight', 'ArrowRight', 'ArrowRight', 'ArrowRight', 'ArrowRight'], marked: 0 },
  ])('$name', async ({ tick: box, keys, marked }) => {
    const bridge = new FakeBridge({ mark_onboarding_seen: () => null });
    const oncomplete = vi.fn();
    render(OnboardingDialog, { oncomplete });
    if (box) await fireEvent.click(screen.getByRole('checkbox'));
    for (const k of keys) {
      key(k);
      await tick();
    }
    await vi.waitFor(() => expect(oncomplete).toHaveBeenCalledTimes(1));
    expect(bridge.callsOf('mark_onboarding_seen')).toHaveLength(marked);
  });

  it('still completes when saving fails, and slide 5 has two paragraphs', async () => {
    new FakeBridge({ mark_onboarding_seen: () => { throw 'Lock error: poisoned'; } });
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const oncomplete = vi.fn();
    const view = render(OnboardingDialog, { oncomplete });
    for (let i = 0; i < 4; i++) key('ArrowRight');
    await tick();
    expect(view.container.querySelectorAll('.panel > p')).toHaveLength(2);
    await fireEvent.click(screen.getByRole('checkbox'));
    key('Escape');
    await vi.waitFor(() => expect(oncomplete).toHaveBeenCalledTimes(1));
  });
});

describe('About dialog', () => {
  it('opens the website outside the page, shows a failure, and gives the focus back on Escape', async () => {
    const bridge = new FakeBridge({ open_folder: () => { throw 'Path does not exist'; } });
    const opener = document.createElement('button');
    document.body.appendChild(opener);
    opener.focus();
    const onClose = vi.fn();
    const view = render(AboutDialog, { isOpen: true, onClose });
    await tick();
    const link = screen.getByText('Quenby');
    const click = new MouseEvent('click', { bubbles: true, cancelable: true });
    link.dispatchEvent(click);
    expect(click.defaultPrevented).toBe(true);
    await vi.waitFor(() => expect(screen.getByText('Failed to open website: Path does not exist')).toBeTruthy());
    expect(bridge.callsOf('open_folder')[0].args.path).toMatch(/^https:\/\//);
    key('Escape');
    expect(onClose).toHaveBeenCalledTimes(1);
    expect(document.activeElement).toBe(opener);
    view.unmount();
    opener.remove();
  });
});
