// Placeholder until the message catalogue and locale handling land: `translate` answers
// the key itself, so that components can be written against the final shape now.
import { derived, get, writable } from 'svelte/store';

export type MessageValues = Record<string, string | number | boolean | Date | null | undefined>;

export interface SupportedLocale {
  code: string;
  name: string;
  nativeName: string;
}

export const SUPPORTED_LOCALES: readonly SupportedLocale[] = [
  { code: 'en-US', name: 'English', nativeName: 'English' },
];
export const FALLBACK_LOCALE = 'en-US';

export const locale = writable<string | null | undefined>(FALLBACK_LOCALE);

export function translate(key: string, _values?: MessageValues): string {
  return key;
}

export const t = derived(locale, () => translate);

export function setLocale(code: string): void {
  locale.set(code);
}

export function currentLocale(): string | undefined {
  return get(locale) ?? undefined;
}

export function init_localisation(): void {}

export type Invoke = <T = unknown>(command: string, args?: Record<string, unknown>) => Promise<T>;
export interface LocaleSettings {
  locale?: string | null;
  [key: string]: unknown;
}

export async function reconcile_startup_locale(_settings: LocaleSettings, _invoke: Invoke): Promise<void> {}
