// Localisation of the front end: the seven locales, their message tables, the
// current-locale store and the message lookup every component goes through.
//
// svelte-i18n holds the tables and does the lookup (the locale, its language,
// then English), the locale store and the ICU formatting; `translate` only
// settles what the page needs on top: a key no table holds comes back as
// itself with a warning, and a text without values comes back as written.

import { derived, get, type Readable } from 'svelte/store';
import {
  addMessages,
  format as libraryFormat,
  init,
  isLoading,
  locale as libraryLocale,
  unwrapFunctionStore,
} from 'svelte-i18n';

import enUS from './locales/en-US.json';
import deDE from './locales/de-DE.json';
import esES from './locales/es-ES.json';
import frFR from './locales/fr-FR.json';
import jaJP from './locales/ja-JP.json';
import ptBR from './locales/pt-BR.json';
import zhCN from './locales/zh-CN.json';

export interface SupportedLocale {
  code: string;
  name: string;
  nativeName: string;
}

/** The shipped locales, in the order of the selector and of prefix matching. */
export const SUPPORTED_LOCALES: readonly SupportedLocale[] = Object.freeze([
  { code: 'en-US', name: 'English', nativeName: 'English' },
  { code: 'de-DE', name: 'German', nativeName: 'Deutsch' },
  { code: 'es-ES', name: 'Spanish', nativeName: 'Español' },
  { code: 'fr-FR', name: 'French', nativeName: 'Français' },
  { code: 'ja-JP', name: 'Japanese', nativeName: '日本語' },
  { code: 'pt-BR', name: 'Portuguese (Brazil)', nativeName: 'Português (Brasil)' },
  { code: 'zh-CN', name: 'Chinese (Simplified)', nativeName: '简体中文' },
]);

export const FALLBACK_LOCALE = 'en-US';

/** A message table: families and groups as inner objects, texts as leaves. */
export interface MessageTable {
  [name: string]: string | MessageTable;
}

/** The message tables by locale code, in registration order. */
export const MESSAGE_TABLES: Readonly<Record<string, MessageTable>> = Object.freeze({
  'en-US': enUS,
  'de-DE': deDE,
  'es-ES': esES,
  'fr-FR': frFR,
  'ja-JP': jaJP,
  'pt-BR': ptBR,
  'zh-CN': zhCN,
});

// Registered once, when the module loads: a text is looked up before start-up too.
for (const [code, table] of Object.entries(MESSAGE_TABLES)) addMessages(code, table);

export type MessageValues = Record<string, string | number | boolean | Date | null | undefined>;

/** The current locale, shared by the whole front end (undefined before start-up). */
export const locale = libraryLocale;
export { isLoading };

/** Maps any language tag (de-AT, pt_PT, zh-TW ...) onto one of the shipped locales. */
export function match_supported_locale(tag: string): string {
  const t = tag.toLowerCase().replace('_', '-');
  const exact = SUPPORTED_LOCALES.find((l) => l.code.toLowerCase() === t);
  if (exact) return exact.code;
  const dash = t.indexOf('-');
  const language = dash < 0 ? t : t.slice(0, dash);
  const byLanguage = SUPPORTED_LOCALES.find((l) => l.code.toLowerCase().startsWith(language));
  return byLanguage ? byLanguage.code : FALLBACK_LOCALE;
}

interface NavigatorLanguages {
  language?: string;
  languages?: readonly string[];
}

/** The shipped locale closest to the browser's language preferences. */
export function detect_system_locale(
  nav: NavigatorLanguages | undefined = typeof navigator === 'undefined' ? undefined : navigator,
): string {
  if (nav?.language) return match_supported_locale(nav.language);
  for (const tag of nav?.languages ?? []) {
    const code = match_supported_locale(tag);
    if (code !== FALLBACK_LOCALE) return code;
  }
  return FALLBACK_LOCALE;
}

/**
 * The tables a key is searched in for a locale: the locale itself, its
 * language, then English. Only full codes have tables; the language-only
 * entries keep the order honest for the day a plain "de" table is added.
 */
export function locale_search_order(current: string | null | undefined): string[] {
  const order: string[] = [];
  const add = (code: string) => {
    if (code && !order.includes(code)) order.push(code);
  };
  if (current) {
    add(current);
    add(current.split('-')[0]);
  }
  add(FALLBACK_LOCALE);
  add(FALLBACK_LOCALE.split('-')[0]);
  return order;
}

const formatMessage = unwrapFunctionStore(libraryFormat);

// What the library gives back for a key that no table holds as a text.
const MISSING = '\u0000missing';

/**
 * The text of a key in the current locale. Without values the text comes back
 * as written (braces and all); with values it is formatted as an ICU message.
 * A key no table holds comes back as itself.
 */
export function translate(key: string, values?: MessageValues): string {
  const current = currentLocale() ?? FALLBACK_LOCALE;
  const text: unknown = formatMessage(key, { locale: current, values: values ?? undefined, default: MISSING });
  if (typeof text === 'string' && text !== MISSING) return text;
  console.warn(`[i18n] Missing message "${key}" (searched: ${locale_search_order(current).join(', ')})`);
  return key;
}

/** `formatNumber` as a store, so that a component re-renders when the locale changes. */
export const num: Readable<typeof formatNumber> = derived(libraryLocale, () => formatNumber);

/** A percentage (0..100) as the UI's locale writes it: "80%" in English, "80 %" in German or French. */
export function formatPercent(value: number, fractionDigits = 0): string {
  return formatNumber(value / 100, { style: 'percent', minimumFractionDigits: fractionDigits, maximumFractionDigits: fractionDigits });
}

/** `formatPercent` as a store, so that a component re-renders when the locale changes. */
export const percent: Readable<typeof formatPercent> = derived(libraryLocale, () => formatPercent);

/** `translate` as a store, so that a component re-renders when the locale changes. */
export const t: Readable<typeof translate> = derived(libraryLocale, () => translate);

/** Switches the whole front end to another locale at once (the tables are all loaded). */
export function setLocale(code: string): void {
  libraryLocale.set(code);
}

export function currentLocale(): string | undefined {
  return get(libraryLocale) ?? undefined;
}

const numberFormats = new Map<string, Intl.NumberFormat>();

/** A number as the UI's current locale writes it (grouping, decimal mark, percent sign). */
export function formatNumber(value: number, options: Intl.NumberFormatOptions = {}): string {
  const code = currentLocale() ?? FALLBACK_LOCALE;
  const key = `${code}|${JSON.stringify(options)}`;
  let format = numberFormats.get(key);
  if (!format) {
    try {
      format = new Intl.NumberFormat(code, options);
    } catch {
      format = new Intl.NumberFormat(FALLBACK_LOCALE, options);
    }
    numberFormats.set(key, format);
  }
  return format.format(value);
}

let registered = false;

/** Registers the tables and starts in the system's language; called once before mounting. */
export function init_localisation(): void {
  if (!registered) {
    // The document's lang follows the current locale, even for one we have no table for.
    libraryLocale.subscribe((code) => {
      if (code && typeof document !== 'undefined') document.documentElement.setAttribute('lang', code);
    });
    registered = true;
  }
  const detected = detect_system_locale();
  console.log('[i18n] Initializing i18n system');
  console.log('[i18n] Detected system locale:', detected);
  console.log('[i18n] Initial locale parameter:', undefined);
  console.log('[i18n] Using locale:', detected);
  console.log(`[i18n] Fallback locale: ${FALLBACK_LOCALE}`);
  console.log('[i18n] Supported locales:', SUPPORTED_LOCALES.map((l) => l.code).join(', '));
  init({ fallbackLocale: FALLBACK_LOCALE, initialLocale: detected });
  console.log('[i18n] i18n initialization complete');
}

// ---------------------------------------------------------------------------
// Language selector data and the locale changes that go through the back end.

export interface LocaleChoice extends SupportedLocale {
  active: boolean;
}

/** The selector's list: every shipped locale in order, the current one marked. */
export function locale_choices(current: string | null | undefined): LocaleChoice[] {
  return SUPPORTED_LOCALES.map((l) => ({ ...l, active: l.code === current }));
}

/** What the selector button shows: the current locale's own name, else English. */
export function native_name_of(current: string | null | undefined): string {
  return SUPPORTED_LOCALES.find((l) => l.code === current)?.nativeName ?? 'English';
}

/** The part of the back end's settings record that localisation reads and writes. */
export interface LocaleSettings {
  locale?: string | null;
  [key: string]: unknown;
}

/** The commands localisation needs; the page passes its bridge. */
export type Invoke = <T = unknown>(command: string, args?: Record<string, unknown>) => Promise<T>;

/**
 * Saves a language chosen by the user and switches to it. The back end is
 * updated first, so that a failure leaves the UI in the language it shows.
 * Returns true when the locale was changed.
 */
export async function change_locale(code: string, invoke: Invoke): Promise<boolean> {
  const log = (...args: unknown[]) => console.log('[LanguageSelector]', ...args);
  log('changeLocale called with:', code);
  try {
    log('Fetching current settings from backend...');
    const settings = await invoke<LocaleSettings>('get_settings');
    log('Current settings:', settings);
    const newSettings = { ...settings, locale: code };
    log('Updating backend settings with:', newSettings);
    await invoke('update_settings', { newSettings });
    log('Backend settings updated successfully');
    log('Setting frontend locale to:', code);
    setLocale(code);
    rememberLocale(code);
    log('Frontend locale set, new value:', currentLocale());
    log("Testing translation - $_('app.title'):", translate('app.title'));
    log('Language change complete');
    return true;
  } catch (error) {
    console.error('[LanguageSelector] Failed to update locale:', error);
    console.error('[LanguageSelector] Error details:', JSON.stringify(error, null, 2));
    try {
      await invoke('log_error', { message: `Failed to change locale to ${code}: ${error}` });
    } catch (logFailure) {
      console.error('[LanguageSelector] Failed to log locale error to backend:', logFailure);
    }
    return false;
  }
}

/** Where the page remembers the language the user chose, across restarts. */
export const LOCALE_MIRROR_KEY = 'tarnwick.locale';

function rememberLocale(code: string): void {
  try {
    localStorage.setItem(LOCALE_MIRROR_KEY, code);
  } catch (error) {
    console.warn('[i18n] Failed to remember the chosen locale:', error);
  }
}

/** The language the user chose last, when it is one of ours. */
export function remembered_locale(): string | undefined {
  let code: string | null = null;
  try {
    code = typeof localStorage === 'undefined' ? null : localStorage.getItem(LOCALE_MIRROR_KEY);
  } catch {
    return undefined;
  }
  return code && SUPPORTED_LOCALES.some((l) => l.code === code) ? code : undefined;
}

/**
 * Reconciles the UI's locale with the settings read at start-up: a stored
 * locale other than "en-US" wins; then the language the user chose last (the
 * page's own mirror); otherwise the detected locale. The one shown is written
 * back when the stored one differs. A stored "en-US" counts as no choice,
 * because the back end keeps the locale only for the running program and
 * answers "en-US" at every start.
 */
export async function reconcile_startup_locale(settings: LocaleSettings, invoke: Invoke): Promise<void> {
  const stored = settings.locale;
  if (stored && stored !== FALLBACK_LOCALE) {
    setLocale(stored);
    return;
  }
  const chosen = remembered_locale();
  if (chosen) setLocale(chosen);
  const current = currentLocale();
  if (current && current !== stored) {
    try {
      await invoke('update_settings', { newSettings: { ...settings, locale: current } });
      console.log(chosen ? `Restored the chosen locale ${current}` : `First launch: Auto-detected locale ${current}`);
    } catch (error) {
      console.error('Failed to save auto-detected locale:', error);
    }
  }
}
