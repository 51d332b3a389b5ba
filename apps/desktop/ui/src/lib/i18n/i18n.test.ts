import { afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import { addMessages, format as libraryFormat, getMessageFormatter } from 'svelte-i18n';

import {
  FALLBACK_LOCALE,
  MESSAGE_TABLES,
  SUPPORTED_LOCALES,
  change_locale,
  currentLocale,
  formatNumber,
  detect_system_locale,
  init_localisation,
  locale,
  locale_choices,
  locale_search_order,
  match_supported_locale,
  native_name_of,
  reconcile_startup_locale,
  setLocale,
  t,
  translate,
  type Invoke,
  type MessageTable,
} from './index';

function flatten(table: MessageTable, prefix = ''): Map<string, unknown> {
  const out = new Map<string, unknown>();
  for (const [name, value] of Object.entries(table)) {
    const key = prefix ? `${prefix}.${name}` : name;
    if (value !== null && typeof value === 'object') {
      for (const [k, v] of flatten(value, key)) out.set(k, v);
    } else {
      out.set(key, value);
    }
  }
  return out;
}

// The arguments of a message as the ICU formatter reads it: each name with its kind (a plain
// value, a plural, a select ...), and for plurals the forms each one offers. The library keeps
// one formatter per text, made for the locale current when the text is first formatted (it
// ignores the locale it is given): the text's own locale is made current while it is read.
const KINDS: Record<number, string> = { 1: 'plain', 2: 'number', 3: 'date', 4: 'time', 5: 'select', 6: 'plural' };
interface AstNode {
  type: number;
  value?: unknown;
  options?: Record<string, { value: AstNode[] }>;
  children?: AstNode[];
}
function argumentsOf(text: string, code: string): { kinds: Map<string, string>; plurals: { name: string; forms: string[] }[] } {
  const kinds = new Map<string, string>();
  const plurals: { name: string; forms: string[] }[] = [];
  const walk = (nodes: AstNode[]) => {
    for (const node of nodes) {
      if (node.type in KINDS) kinds.set(String(node.value), KINDS[node.type]);
      if (node.type === 6 && node.options) plurals.push({ name: String(node.value), forms: Object.keys(node.options) });
      for (const option of Object.values(node.options ?? {})) walk(option.value);
      walk(node.children ?? []);
    }
  };
  const was = currentLocale();
  setLocale(code);
  try {
    walk(getMessageFormatter(text).getAst() as AstNode[]);
  } finally {
    if (was) setLocale(was);
  }
  return { kinds, plurals };
}
const placeholders = (text: string, code: string) => [...argumentsOf(text, code).kinds].map(([name, kind]) => `${name}:${kind}`).sort();

const english = flatten(MESSAGE_TABLES[FALLBACK_LOCALE]);

beforeAll(() => {
  init_localisation();
});

afterEach(() => {
  vi.restoreAllMocks();
  setLocale(FALLBACK_LOCALE);
});

describe('message tables', () => {
  it('has one table per shipped locale and no other', () => {
    expect(Object.keys(MESSAGE_TABLES)).toEqual(SUPPORTED_LOCALES.map((l) => l.code));
  });

  it('uses well-formed keys with a non-empty text at every leaf of the English table', () => {
    for (const [key, text] of english) {
      expect(key).toMatch(/^[a-z0-9_]+(\.[a-z0-9_]+)*$/);
      expect(typeof text === 'string' && text.trim().length > 0, key).toBe(true);
    }
  });

  describe.each(SUPPORTED_LOCALES.filter((l) => l.code !== FALLBACK_LOCALE).map((l) => l.code))('%s', (code) => {
    const table = flatten(MESSAGE_TABLES[code]);

    it('holds exactly the English keys, each with a non-empty text', () => {
      expect([...table.keys()].sort()).toEqual([...english.keys()].sort());
      for (const [key, text] of table) {
        expect(typeof text === 'string' && text.trim().length > 0, key).toBe(true);
      }
    });

    it('carries the same placeholders as English in every key', () => {
      for (const [key, text] of english) {
        expect(placeholders(table.get(key) as string, code), key).toEqual(placeholders(text as string, FALLBACK_LOCALE));
      }
    });
  });

  it('formats every text that has placeholders in every locale, leaving no braces', () => {
    // An ICU syntax slip (a quote before a brace, an unbalanced brace) only shows when values are given.
    // Counts go in as numbers and must come out written as the locale writes them.
    for (const { code } of SUPPORTED_LOCALES) {
      setLocale(code);
      for (const [key, text] of flatten(MESSAGE_TABLES[code])) {
        const { kinds } = argumentsOf(text as string, code);
        if (kinds.size === 0) continue;
        const values = Object.fromEntries([...kinds].map(([n, kind], i) => [n, kind === 'plural' || kind === 'number' ? 1058 + i : `<v${i}>`]));
        const warn = vi.spyOn(console, 'warn');
        const out = translate(key, values);
        expect(warn, `${code} ${key}`).not.toHaveBeenCalled();
        for (const v of Object.values(values)) {
          expect(out, `${code} ${key}`).toContain(typeof v === 'number' ? formatNumber(v) : v);
        }
        expect(out, `${code} ${key}`).not.toMatch(/[{}#]/);
        warn.mockRestore();
      }
    }
  });

  it('keeps each text that writes a count in one table only', () => {
    // The library formats a text for the locale that met it first: shared between two tables,
    // its counts would be written one table's way in both.
    const owner = new Map<string, string>();
    for (const { code } of SUPPORTED_LOCALES) {
      for (const [key, text] of flatten(MESSAGE_TABLES[code])) {
        const { kinds } = argumentsOf(text as string, code);
        if (![...kinds.values()].some((k) => k === 'plural' || k === 'number')) continue;
        expect(owner.get(text as string), `${code} ${key}`).toBeUndefined();
        owner.set(text as string, code);
      }
    }
  });

  it('gives each plural the forms its language distinguishes', () => {
    // "many" (Spanish, French and Portuguese millions) falls back to "other", which reads well enough.
    for (const { code } of SUPPORTED_LOCALES) {
      const needed = new Intl.PluralRules(code).resolvedOptions().pluralCategories.filter((c) => c !== 'many');
      for (const [key, text] of flatten(MESSAGE_TABLES[code])) {
        for (const { name, forms } of argumentsOf(text as string, code).plurals) {
          expect(forms, `${code} ${key} ${name}`).toEqual(expect.arrayContaining(needed));
        }
      }
    }
  });

  it('keeps the texts that must not change between locales', () => {
    for (const { code } of SUPPORTED_LOCALES) {
      const table = flatten(MESSAGE_TABLES[code]);
      expect(table.get('units.mb'), code).toBe('MB');
      expect(table.get('units.gb'), code).toBe('GB');
      expect(table.get('app.title') as string, code).toMatch(/^Norvale - /);
    }
  });
});

describe('choosing a locale', () => {
  it.each([
    ['de-AT', 'de-DE'],
    ['zh-TW', 'zh-CN'],
    ['pt-PT', 'pt-BR'],
    ['en-GB', 'en-US'],
    ['nb-NO', 'en-US'],
    ['de_de', 'de-DE'],
    ['FR-fr', 'fr-FR'],
    ['ja', 'ja-JP'],
    ['es-419', 'es-ES'],
    ['', 'en-US'],
  ])('matches %j to %s', (tag, expected) => {
    expect(match_supported_locale(tag)).toBe(expected);
  });

  it.each([
    [{ language: 'de-AT', languages: ['fr-FR'] }, 'de-DE'],
    [{ language: '', languages: ['en-GB', 'fr-CA'] }, 'fr-FR'],
    [{ language: '', languages: ['en-GB', 'en-AU'] }, 'en-US'],
    [{ language: '', languages: [] }, 'en-US'],
    [{}, 'en-US'],
  ])('detects the system locale from %j as %s', (nav, expected) => {
    expect(detect_system_locale(nav)).toBe(expected);
  });

  it('starts in the browser language and says so in the log', () => {
    vi.spyOn(navigator, 'language', 'get').mockReturnValue('ja');
    const log = vi.spyOn(console, 'log').mockImplementation(() => {});
    init_localisation();
    expect(get(locale)).toBe('ja-JP');
    expect(document.documentElement.getAttribute('lang')).toBe('ja-JP');
    expect(translate('quick.actions.process')).toBe('処理');
    const lines = log.mock.calls.map((args) => args.map(String).join(' '));
    expect(lines).toContain('[i18n] Detected system locale: ja-JP');
    expect(lines).toContain('[i18n] Initial locale parameter: undefined');
    expect(lines).toContain('[i18n] Supported locales: en-US, de-DE, es-ES, fr-FR, ja-JP, pt-BR, zh-CN');
    expect(lines.at(-1)).toBe('[i18n] i18n initialization complete');
  });
});

describe('translate', () => {
  it('searches the locale, its language, then English', () => {
    expect(locale_search_order('de-AT')).toEqual(['de-AT', 'de', 'en-US', 'en']);
    expect(locale_search_order('en-US')).toEqual(['en-US', 'en']);
    expect(locale_search_order(undefined)).toEqual(['en-US', 'en']);
  });

  it('reads the one set of tables the library holds', () => {
    setLocale('fr-FR');
    addMessages('fr-FR', { test_only: { greeting: 'Salut {name}' } });
    expect(translate('test_only.greeting', { name: 'Léa' })).toBe('Salut Léa');
    expect(get(libraryFormat)('common.complete')).toBe(translate('common.complete'));
  });

  it('returns the text unformatted without values and formatted with them', () => {
    expect(translate('onboarding.dot_aria')).toBe('Go to slide {n}');
    expect(translate('onboarding.dot_aria', { n: 3 })).toBe('Go to slide 3');
    // Plain placeholders take numbers as written: no digit grouping.
    expect(translate('quick_processing.resize_conflict_warning', { factor: 4, maxWidth: 1600 })).toBe(
      'AI Upscale 4x + Max Width 1600px may waste processing time. Consider disabling AI Upscale or increasing Max Width.',
    );
  });

  it('does not interpret markup in a text', () => {
    // Texts are plain: an angle bracket in a value must come out as written.
    expect(translate('quick_processing.focusing_on', { objects: '<b>dog</b>' })).toBe('Focusing on: <b>dog</b>');
  });

  it.each(['foo.bar', 'help.sections', 'help.sections.overview.extra', ''])(
    'gives back %j itself, with a warning, when no table holds a text there',
    (key) => {
      setLocale('de-DE');
      const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
      expect(translate(key)).toBe(key);
      // A key naming a group of texts also draws the library's own warning first.
      const ours = String(warn.mock.calls.at(-1)![0]);
      expect(ours).toContain(`"${key}"`);
      expect(ours).toContain('de-DE, de, en-US, en');
    },
  );

  it('falls back to English for a locale without a table and still marks the document with it', () => {
    setLocale('it-IT');
    expect(translate('common.complete')).toBe('Complete');
    expect(document.documentElement.getAttribute('lang')).toBe('it-IT');
    expect(native_name_of('it-IT')).toBe('English');
    expect(locale_choices('it-IT').some((c) => c.active)).toBe(false);
  });

  it('puts the slide number into the dot label in every locale', () => {
    for (const { code } of SUPPORTED_LOCALES) {
      setLocale(code);
      const text = translate('onboarding.dot_aria', { n: 2 });
      expect(text, code).toContain('2');
      expect(text, code).not.toContain('{n}');
    }
  });

  it('re-renders through the store when the locale changes', () => {
    const seen: string[] = [];
    const stop = t.subscribe((tr) => seen.push(tr('common.complete')));
    setLocale('de-DE');
    setLocale('fr-FR');
    stop();
    expect(seen).toEqual(['Complete', 'Abgeschlossen', 'Terminé']);
  });
});

describe('selector data', () => {
  it('lists the seven locales in order with the current one active', () => {
    const choices = locale_choices('es-ES');
    expect(choices.map((c) => c.code)).toEqual(['en-US', 'de-DE', 'es-ES', 'fr-FR', 'ja-JP', 'pt-BR', 'zh-CN']);
    expect(choices.filter((c) => c.active).map((c) => c.code)).toEqual(['es-ES']);
    expect(native_name_of('pt-BR')).toBe('Português (Brasil)');
  });
});

type Call = [string, Record<string, unknown> | undefined];

function fakeBridge(answers: Record<string, (args?: Record<string, unknown>) => unknown>) {
  const calls: Call[] = [];
  const invoke = (async (command: string, args?: Record<string, unknown>) => {
    calls.push([command, args]);
    const answer = answers[command];
    if (!answer) throw `unknown command ${command}`;
    return answer(args);
  }) as Invoke;
  return { invoke, calls };
}

const storedSettings = { output: { quality: 80 }, locale: 'en-US', max_threads: 4 };

describe('changing the language', () => {
  it('saves the choice in the settings, then switches', async () => {
    vi.spyOn(console, 'log').mockImplementation(() => {});
    const { invoke, calls } = fakeBridge({ get_settings: () => storedSettings, update_settings: () => null });
    expect(await change_locale('fr-FR', invoke)).toBe(true);
    expect(calls).toEqual([
      ['get_settings', undefined],
      ['update_settings', { newSettings: { ...storedSettings, locale: 'fr-FR' } }],
    ]);
    expect(get(locale)).toBe('fr-FR');
  });

  it.each([
    ['reading', { get_settings: () => { throw 'channel closed'; } }],
    ['saving', { get_settings: () => storedSettings, update_settings: () => { throw 'channel closed'; } }],
  ])('keeps the language when %s the settings fails, and reports it to the back end', async (_what, answers) => {
    vi.spyOn(console, 'log').mockImplementation(() => {});
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    const logged: unknown[] = [];
    const { invoke } = fakeBridge({ ...answers, log_error: (args) => logged.push(args) });
    setLocale('de-DE');
    expect(await change_locale('fr-FR', invoke)).toBe(false);
    expect(get(locale)).toBe('de-DE');
    expect(logged).toEqual([{ message: 'Failed to change locale to fr-FR: channel closed' }]);
    expect(error.mock.calls[0]).toEqual(['[LanguageSelector] Failed to update locale:', 'channel closed']);
  });

  it('survives a back end that cannot even log the failure', async () => {
    vi.spyOn(console, 'log').mockImplementation(() => {});
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const { invoke } = fakeBridge({});
    await expect(change_locale('fr-FR', invoke)).resolves.toBe(false);
  });
});

describe('locale at start-up', () => {
  it('switches to a stored locale other than English and writes nothing', async () => {
    const { invoke, calls } = fakeBridge({});
    setLocale('de-DE');
    await reconcile_startup_locale({ ...storedSettings, locale: 'es-ES' }, invoke);
    expect(get(locale)).toBe('es-ES');
    expect(calls).toEqual([]);
  });

  it('writes the detected locale back over a stored English one', async () => {
    const log = vi.spyOn(console, 'log').mockImplementation(() => {});
    const { invoke, calls } = fakeBridge({ update_settings: () => null });
    setLocale('de-DE');
    await reconcile_startup_locale(storedSettings, invoke);
    expect(get(locale)).toBe('de-DE');
    expect(calls).toEqual([['update_settings', { newSettings: { ...storedSettings, locale: 'de-DE' } }]]);
    expect(log).toHaveBeenCalledWith('First launch: Auto-detected locale de-DE');
  });

  it('writes nothing when the detected locale is the stored one', async () => {
    const { invoke, calls } = fakeBridge({});
    setLocale('en-US');
    await reconcile_startup_locale(storedSettings, invoke);
    expect(calls).toEqual([]);
  });

  it('logs a failed write-back and keeps the detected locale', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    const { invoke } = fakeBridge({});
    setLocale('ja-JP');
    await reconcile_startup_locale({ ...storedSettings, locale: undefined }, invoke);
    expect(get(locale)).toBe('ja-JP');
    expect(error.mock.calls[0][0]).toBe('Failed to save auto-detected locale:');
  });
});

describe('keys used by the page', () => {
  // A mistyped key does not fail anywhere else: the UI would quietly show the key itself.
  const sources = import.meta.glob(['../**/*.svelte', '../**/*.ts', '!../**/*.test.ts', '!./**'], {
    query: '?raw',
    import: 'default',
    eager: true,
  }) as Record<string, string>;

  it('are all in the catalogue', () => {
    const used = new Set<string>();
    for (const text of Object.values(sources)) {
      for (const m of text.matchAll(/(?:\$t|\btranslate)\(\s*'([a-z0-9_.]+)'/g)) used.add(m[1]);
      for (const m of text.matchAll(/\blabelKey:\s*'([a-z0-9_.]+)'/g)) used.add(m[1]);
    }
    expect(used.size).toBeGreaterThan(0);
    expect([...used].filter((key) => !english.has(key))).toEqual([]);
  });
});
