import { fireEvent, render, screen } from '@testing-library/svelte';
import { tick } from 'svelte';
import { describe, expect, it, onTestFinished, vi } from 'vitest';
import { FakeBridge } from '../../test/fakeBridge';
import { consoleMessage } from '../console';
import AboutDialog from './AboutDialog.svelte';
import OnboardingDialog from './OnboardingDialog.svelte';

const dialog = (testid: string) => screen.getByTestId(testid) as HTMLDialogElement;
// What the browser sends to the top modal dialog when Escape is pressed.
const escape = (el: HTMLElement) => el.dispatchEvent(new Event('cancel', { cancelable: true }));
const fadeOutEnds = (el: HTMLElement) => {
  const e = new Event('animationend', { bubbles: true });
  Object.defineProperty(e, 'animationName', { value: 'onboarding-fade-out' });
  el.dispatchEvent(e);
};

describe('onboarding dialog', () => {
  const SAVED = [
    '[Onboarding] finishOnboarding called, dontShowAgain: true',
    '[Onboarding] Calling mark_onboarding_seen command...',
    '[Onboarding] Successfully saved onboarding status',
  ];
  const NOT_SAVED = ['[Onboarding] finishOnboarding called, dontShowAgain: false', '[Onboarding] Checkbox was NOT checked - not saving'];

  it.each([
    { name: 'Escape with the box ticked marks the tutorial seen', tick: true, keys: ['ArrowRight', 'Escape'], marked: 1, lines: SAVED },
    { name: 'skipping without the box saves nothing', tick: false, keys: ['Escape'], marked: 0, lines: NOT_SAVED },
    { name: 'Arrow Right on the last slide finishes', tick: false, keys: ['ArrowLeft', 'ArrowRight', 'ArrowRight', 'ArrowRight', 'ArrowRight', 'ArrowRight', 'ArrowRight'], marked: 0, lines: NOT_SAVED },
  ])('$name', async ({ tick: box, keys, marked, lines }) => {
    // The lines as the session log receives them: the console's arguments joined by blanks.
    const logged: string[] = [];
    vi.spyOn(console, 'log').mockImplementation((...args: unknown[]) => {
      if (String(args[0]).startsWith('[Onboarding]')) logged.push(consoleMessage(args));
    });
    // No clock runs out on a slow machine before the animation's end is sent.
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    onTestFinished(() => {
      vi.useRealTimers();
      vi.restoreAllMocks();
    });
    const bridge = new FakeBridge({ mark_onboarding_seen: () => null });
    const oncomplete = vi.fn();
    render(OnboardingDialog, { oncomplete });
    const el = dialog('onboarding');
    expect(el.open).toBe(true);
    expect(el.getAttribute('aria-label')).toBe('Welcome to Tarnwick');
    if (box) await fireEvent.click(screen.getByRole('checkbox'));
    for (const k of keys) {
      if (k === 'Escape') escape(el);
      else await fireEvent.keyDown(el, { key: k });
      await tick();
    }
    // The fade-out is drawn first: the dialog closes when its animation has run.
    expect(el.classList.contains('closing')).toBe(true);
    expect(oncomplete).not.toHaveBeenCalled();
    fadeOutEnds(el);
    await vi.waitFor(() => expect(oncomplete).toHaveBeenCalledTimes(1));
    expect(bridge.callsOf('mark_onboarding_seen')).toHaveLength(marked);
    expect(logged).toEqual(lines);
  });

  it('still completes when saving fails or no animation is drawn, and slide 5 has two paragraphs', async () => {
    new FakeBridge({ mark_onboarding_seen: () => { throw 'Lock error: poisoned'; } });
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const oncomplete = vi.fn();
    render(OnboardingDialog, { oncomplete });
    const el = dialog('onboarding');
    for (let i = 0; i < 4; i++) await fireEvent.keyDown(el, { key: 'ArrowRight' });
    expect(el.querySelectorAll('.onboarding-panel > p')).toHaveLength(2);
    await fireEvent.click(screen.getByRole('checkbox'));
    escape(el);
    await vi.waitFor(() => expect(oncomplete).toHaveBeenCalledTimes(1));
    escape(el);
    fadeOutEnds(el);
    expect(oncomplete).toHaveBeenCalledTimes(1);
  });
});

describe('About dialog', () => {
  it('opens the website outside the page, shows a failure, closes on Escape and gives the focus back', async () => {
    const bridge = new FakeBridge({ open_folder: () => { throw 'Path does not exist'; } });
    const opener = document.createElement('button');
    document.body.appendChild(opener);
    opener.focus();
    const onClose = vi.fn();
    const view = render(AboutDialog, { isOpen: true, onClose });
    await tick();
    const el = dialog('about-dialog');
    expect(el.open).toBe(true);
    expect(el.getAttribute('aria-labelledby')).toBe('about-modal-title');
    const link = screen.getByText('Quenby');
    const click = new MouseEvent('click', { bubbles: true, cancelable: true });
    link.dispatchEvent(click);
    expect(click.defaultPrevented).toBe(true);
    await vi.waitFor(() => expect(screen.getByRole('alert').textContent).toBe('Failed to open website: Path does not exist'));
    expect(bridge.callsOf('open_folder')[0].args.path).toMatch(/^https:\/\//);
    // A click inside the panel is not a click on the backdrop.
    await fireEvent.click(screen.getByRole('heading', { name: 'About' }));
    expect(onClose).not.toHaveBeenCalled();
    expect(escape(el)).toBe(false);
    expect(onClose).toHaveBeenCalledTimes(1);
    await view.rerender({ isOpen: false, onClose });
    expect(document.activeElement).toBe(opener);
    view.unmount();
    opener.remove();
  });
});
