// The keyboard and focus of a list box that drops down from a button (the format and the
// language lists): the arrows, Home and End move among the options, Space and Enter act
// on the focused one, Escape closes and gives the focus back to the button, and the list
// closes as soon as the focus goes anywhere outside the widget.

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
      return false;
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
