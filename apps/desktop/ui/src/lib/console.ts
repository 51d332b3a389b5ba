// Mirrors the page's console lines into the back end's logger, so that the
// session log holds the front end's messages next to the back end's.

import { invoke } from './bridge';

/** One message text from console arguments: objects as JSON, the rest as text. */
export function consoleMessage(args: unknown[]): string {
  return args
    .map((a) => {
      if (a !== null && typeof a === 'object') {
        try {
          return JSON.stringify(a);
        } catch {
          return String(a);
        }
      }
      return String(a);
    })
    .join(' ');
}

let installed = false;

export function mirror_console(send: (command: string, message: string) => Promise<unknown> = (command, message) => invoke(command, { message })): void {
  if (installed) return;
  installed = true;
  const pairs: [keyof Pick<Console, 'log' | 'warn' | 'error'>, string][] = [
    ['log', 'log_info'],
    ['warn', 'log_warn'],
    ['error', 'log_error'],
  ];
  for (const [name, command] of pairs) {
    const original = console[name].bind(console);
    console[name] = (...args: unknown[]) => {
      original(...args);
      try {
        // Not awaited, and failures dropped: a broken channel must not loop back into the log.
        send(command, consoleMessage(args)).catch(() => {});
      } catch {
        // Same when the channel is missing altogether.
      }
    };
  }
}
