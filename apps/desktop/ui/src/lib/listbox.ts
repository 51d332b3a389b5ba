// The keyboard and focus of a list box that drops down from a button (the format and the
// language lists): the arrows, Home and End move among the options, typed letters move to
// the option they begin, Space and Enter act on the focused one, Escape closes and gives the
// focus back to the button, and the list closes as soon as the focus goes anywhere outside
// the widget.

/** The options of a list box, in document order. */
export function optionsOf(list: HTMLElement | null | undefined): HTMLElement[] {
  return list ? Array.from(list.querySelectorAll<HTMLElement>('[role=option]')) : [];
}

/** Moves the focus to the option at `index`, clamped to the list (no wrapping). */
export function focusOption(list: HTMLElement | null | undefined, index: number): void {
  const options = optionsOf(list);
  if (options.length === 0) return;
  options[Math.max(0, Math.min(index, options.length - 1))].focus();
}

// Letters typed within this pause of each other are one search.
const TYPING_PAUSE_MS = 500;
const typed = new WeakMap<HTMLElement, { text: string; at: number }>();

// What an option reads as, without its marks hidden from assistive technology (a tick).
const label = (option: HTMLElement) =>
  Array.from(option.childNodes)
    .filter((n) => !(n instanceof HTMLElement && n.getAttribute('aria-hidden') === 'true'))
    .map((n) => n.textContent ?? '')
    .join('')
    .trim()
    .toLocaleLowerCase();

/** Focuses the option that the letters typed so far begin: a first letter (or the same one
 * again) looks from the option after the focused one, round to the start; more letters
 * refine the search from the focused option; letters that begin nothing start a new search. */
function typeToFind(list: HTMLElement, options: HTMLElement[], current: number, letter: string, at: number): void {
  const last = typed.get(list);
  const alone = letter.toLocaleLowerCase();
  let text = (last && at - last.at < TYPING_PAUSE_MS ? last.text : '') + alone;
  const find = (needle: string, from: number) => {
    for (let k = 0; k < options.length; k++) {
      const i = (from + k) % options.length;
      if (label(options[i]).startsWith(needle)) return i;
    }
    return -1;
  };
  const again = [...text].every((c) => c === alone);
  let found = again ? find(alone, current + 1) : find(text, Math.max(current, 0));
  if (found < 0 && !again) {
    text = alone;
    found = find(alone, current + 1);
  }
  typed.set(list, { text, at });
  if (found >= 0) options[found].focus();
}

export interface ListKeyHandlers {
  /** Space or Enter on the option at this index. */
  choose: (index: number) => void;
  /** Escape: close the list and give the focus back to the button. */
  close: () => void;
}

/** Handles a key pressed inside the open list; true when the key was the list's. */
export function listKeydown(event: KeyboardEvent, list: HTMLElement | null | undefined, on: ListKeyHandlers): boolean {
  if (event.altKey || event.ctrlKey || event.metaKey) return false;
  const options = optionsOf(list);
  const current = options.findIndex((o) => o === document.activeElement);
  switch (event.key) {
    case 'ArrowDown':
      focusOption(list, current < 0 ? 0 : current + 1);
      break;
    case 'ArrowUp':
      focusOption(list, current < 0 ? options.length - 1 : current - 1);
      break;
    case 'Home':
      focusOption(list, 0);
      break;
    case 'End':
      focusOption(list, options.length - 1);
      break;
    case ' ':
    case 'Enter':
      if (current < 0) return false;
      on.choose(current);
      break;
    case 'Escape':
      on.close();
      break;
    default:
      if (!list || [...event.key].length !== 1) return false;
      typeToFind(list, options, current, event.key, event.timeStamp);
      break;
  }
  // Space would scroll the column, Escape would also reach a dialog the widget sits in.
  event.preventDefault();
  event.stopPropagation();
  return true;
}

/** Keys on the closed list's button that open it: the arrows (Enter and Space click it). */
export function opensList(event: KeyboardEvent): 'first' | 'last' | null {
  if (event.altKey || event.ctrlKey || event.metaKey) return null;
  if (event.key === 'ArrowDown') return 'first';
  if (event.key === 'ArrowUp') return 'last';
  return null;
}

/** The focus went somewhere outside `root` (another control, or nowhere in the page). */
export function focusLeft(event: FocusEvent, root: HTMLElement | null | undefined): boolean {
  const next = event.relatedTarget;
  return !(root && next instanceof Node && root.contains(next));
}
