// The page's three message boxes. A message may clear itself after a while;
// a newer message in the same box cancels the older one's timer.

type Timer = ReturnType<typeof setTimeout>;

export type MessageBox = 'errorMessage' | 'infoNotice' | 'warningNotice';

export class Messages {
  errorMessage = $state('');
  infoNotice = $state('');
  warningNotice = $state('');

  private timers: Partial<Record<MessageBox, Timer>> = {};

  /** Shows a message; with `ms` it clears itself then, whatever the box holds by that time. */
  show(box: MessageBox, text: string, ms?: number): void {
    this[box] = text;
    const old = this.timers[box];
    if (old) clearTimeout(old);
    delete this.timers[box];
    if (ms) {
      this.timers[box] = setTimeout(() => {
        this[box] = '';
        delete this.timers[box];
      }, ms);
    }
  }

  dispose(): void {
    for (const t of Object.values(this.timers)) if (t) clearTimeout(t);
    this.timers = {};
  }
}
