// The page's only way to the back end. Components call `invoke`, `listen` and
// `openDialog` from here and never touch the shell's channel object, so that
// tests can put a fake behind the same three functions.
//
// The window shell defines its channel object (window.__TARNWICK__) in a
// script that runs before the page: `invoke(name, args)` answers a promise that
// resolves with the command's JSON answer or rejects with its error text;
// `listen(event, callback)` calls back with {event, payload} for each event and
// answers the function that removes the callback.

export interface ChannelTransport {
  invoke(command: string, args: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (message: { event: string; payload: unknown }) => void): (() => void) | Promise<() => void>;
}

declare global {
  interface Window {
    __TARNWICK__?: ChannelTransport;
  }
}

let override: ChannelTransport | null = null;

/** Puts a transport in place of the shell's (tests); `null` goes back to the shell's. */
export function setTransport(transport: ChannelTransport | null): void {
  override = transport;
}

function transport(): ChannelTransport {
  const t = override ?? (typeof window !== 'undefined' ? window.__TARNWICK__ : undefined);
  if (!t) throw new Error('The back-end channel is not available');
  return t;
}

/** Calls a back-end command by name with camel-case arguments. */
export async function invoke<T = unknown>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  return (await transport().invoke(command, args)) as T;
}

/** Subscribes to a back-end event; resolves to the function that unsubscribes. */
export async function listen<T = unknown>(event: string, handler: (payload: T) => void): Promise<() => void> {
  const off = await transport().listen(event, (message) => handler(message?.payload as T));
  return typeof off === 'function' ? off : () => {};
}

export interface DialogFilter {
  name: string;
  extensions: string[];
}

export interface OpenDialogOptions {
  title?: string;
  directory?: boolean;
  multiple?: boolean;
  defaultPath?: string;
  filters?: DialogFilter[];
}

/**
 * The shell's native open dialog: null when the user cancels, one path, or a
 * list of paths when `multiple` is set.
 */
export function openDialog(options: OpenDialogOptions): Promise<string | string[] | null> {
  return invoke<string | string[] | null>('plugin:dialog|open', { options });
}

/**
 * The text of a failure as the page shows it: command failures arrive as their
 * message text; anything else is written as the browser writes it.
 */
export function errorText(error: unknown): string {
  if (typeof error === 'string') return error;
  if (error instanceof Error) return error.message;
  return String(error);
}
