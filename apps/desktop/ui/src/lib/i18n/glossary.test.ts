// The wording of each translated locale held to its glossary: one term per concept in the
// UI, the tooltips and the help page; the locale's punctuation; labels that stay labels;
// one verb mood in the tooltips; nothing left in English by accident.
import { getMessageFormatter } from 'svelte-i18n';
import { describe, expect, it } from 'vitest';

import { FALLBACK_LOCALE, MESSAGE_TABLES, SUPPORTED_LOCALES, currentLocale, setLocale, translate, type MessageTable } from './index';
import { HELP_SECTIONS } from '../components/HelpDialog.svelte';

interface Rule {
  pattern: string;
  why: string;
}

interface Term {
  concept: string;
  /** The chosen term (or its stem), found case-insensitively in every key listed. */
  use: string;
  /** Variants that must not appear anywhere (regular expressions, case-insensitive). */
  avoid?: string[];
  keys?: string[];
  /** The help page names the concept with the chosen term as well. */
  in_help?: boolean;
}

interface Glossary {
  locale: string;
  notes: string[];
  punctuation: Rule[];
  same_as_english: string[];
  label_forbid?: Rule;
  tooltip_mood?: Rule & { except: string[] };
  terms: Term[];
}

const glossaries = import.meta.glob('./glossary/*.json', { import: 'default', eager: true }) as Record<string, Glossary>;
const byLocale = new Map(Object.values(glossaries).map((g) => [g.locale, g]));

const helpSources = import.meta.glob('../../../public/docs/help.*.html', {
  query: '?raw',
  import: 'default',
  eager: true,
}) as Record<string, string>;
const helpPages = new Map(
  Object.entries(helpSources).map(([path, text]) => [path.replace(/^.*help\.(.+)\.html$/, '$1'), text]),
);

function flatten(table: MessageTable, prefix = ''): Map<string, string> {
  const out = new Map<string, string>();
  for (const [name, value] of Object.entries(table)) {
    const key = prefix ? `${prefix}.${name}` : name;
    if (typeof value === 'string') out.set(key, value);
    else for (const [k, v] of flatten(value, key)) out.set(k, v);
  }
  return out;
}

const english = flatten(MESSAGE_TABLES[FALLBACK_LOCALE]);

interface AstNode {
  type: number;
  value?: unknown;
  options?: Record<string, { value: AstNode[] }>;
}

/**
 * The words of a message as a reader sees them: a plural's forms kept, the ICU syntax around
 * them ("{count, plural, one {...}") left out, so that its ASCII commas are not taken for the
 * text's punctuation. The library makes one formatter per text for the locale current when it
 * first meets it, so the text's own locale is made current while it is read.
 */
function visibleText(text: string, code: string): string {
  const was = currentLocale();
  setLocale(code);
  try {
    const words = (nodes: AstNode[]): string =>
      nodes
        .map((n) => (n.type === 0 ? String(n.value) : Object.values(n.options ?? {}).map((o) => words(o.value)).join(' ')))
        .join('');
    return words(getMessageFormatter(text).getAst() as AstNode[]);
  } finally {
    if (was) setLocale(was);
  }
}

// Words shown as a status badge on a tile or card, or under a count: labels, never sentences.
const LABEL_KEYS = [
  'common.pending',
  'common.processing',
  'common.complete',
  'common.failed',
  'common.success',
  'progress_modal.cancelled_status',
  'progress_modal.processed',
  'progress_modal.success',
  'progress_modal.failed',
  'progress_modal.elapsed',
];

const isTooltip = (key: string) => key.startsWith('tooltips.') || key.endsWith('_tooltip');

/** Where a pattern matches in a text, with a little context, for the failure message. */
function hits(text: string, pattern: RegExp): string[] {
  const global = new RegExp(pattern.source, pattern.flags.includes('g') ? pattern.flags : `${pattern.flags}g`);
  return [...text.matchAll(global)].map((m) =>
    text.slice(Math.max(0, m.index - 20), m.index + m[0].length + 20).replace(/\s+/g, ' '),
  );
}

const translated = SUPPORTED_LOCALES.map((l) => l.code).filter((c) => c !== FALLBACK_LOCALE);

describe('glossaries', () => {
  it('exist for every translated locale, naming only keys of the English table', () => {
    expect([...byLocale.keys()].sort()).toEqual([...translated].sort());
    for (const g of byLocale.values()) {
      const named = [
        ...g.same_as_english,
        ...(g.tooltip_mood?.except ?? []),
        ...g.terms.flatMap((t) => t.keys ?? []),
      ];
      expect(named.filter((k) => !english.has(k)), g.locale).toEqual([]);
    }
  });
});

describe.each(translated)('wording of %s', (code) => {
  const glossary = byLocale.get(code)!;
  const table = flatten(MESSAGE_TABLES[code]);
  const help = new DOMParser().parseFromString(helpPages.get(code) ?? '', 'text/html');
  const helpText = help.body.textContent ?? '';

  it('uses each glossary term where its concept appears, and none of the avoided variants', () => {
    const problems: string[] = [];
    for (const term of glossary.terms) {
      for (const key of term.keys ?? []) {
        if (!(table.get(key) ?? '').toLowerCase().includes(term.use.toLowerCase())) {
          problems.push(`${key} does not say "${term.use}" (${term.concept}): ${table.get(key)}`);
        }
      }
      if (term.in_help && !helpText.toLowerCase().includes(term.use.toLowerCase())) {
        problems.push(`the help page does not say "${term.use}" (${term.concept})`);
      }
      for (const variant of term.avoid ?? []) {
        const re = new RegExp(variant, 'iu');
        for (const [key, text] of table) {
          if (re.test(text)) problems.push(`${key} says /${variant}/ where "${term.use}" is the term: ${text}`);
        }
        for (const at of hits(helpText, re)) problems.push(`help says /${variant}/ where "${term.use}" is the term: …${at}…`);
      }
    }
    expect(problems).toEqual([]);
  });

  it('follows the punctuation of the language in the catalogue and the help page', () => {
    const problems: string[] = [];
    for (const rule of glossary.punctuation) {
      const re = new RegExp(rule.pattern, 'u');
      for (const [key, text] of table) {
        if (re.test(visibleText(text, code))) problems.push(`${key} (${rule.why}): ${text}`);
      }
      for (const at of hits(helpText, re)) problems.push(`help (${rule.why}): …${at}…`);
    }
    expect(problems).toEqual([]);
  });

  it('leaves no text in English except the ones the glossary keeps', () => {
    const same = [...english].filter(([key, text]) => table.get(key) === text).map(([key]) => key);
    expect(same.sort()).toEqual([...glossary.same_as_english].sort());
  });

  it('writes status and count labels as labels, not sentences', () => {
    const sentence = /[.。!！?？]$/u;
    const own = glossary.label_forbid ? new RegExp(glossary.label_forbid.pattern, 'u') : null;
    const problems = LABEL_KEYS.filter((key) => {
      const text = table.get(key) ?? '';
      return sentence.test(text) || (own?.test(text) ?? false);
    }).map((key) => `${key}: ${table.get(key)}`);
    expect(problems).toEqual([]);
  });

  // Chinese verbs have no mood to keep apart; the other languages name theirs.
  const mood = glossary.tooltip_mood;
  if (mood) it('keeps one verb mood in the tooltips', () => {
    const re = new RegExp(mood.pattern, 'u');
    const problems = [...table]
      .filter(([key, text]) => isTooltip(key) && !mood.except.includes(key) && !re.test(text))
      .map(([key, text]) => `${key} (${mood.why}): ${text}`);
    expect(problems).toEqual([]);
  });

  // The folder dialog sets the label in bold before the path, from the message without the
  // value: the two must agree, down to the space after a Latin colon and none after "：".
  it('puts a label before its value alike in both composed forms', () => {
    setLocale(code);
    const value = '/pictures/holiday';
    expect(translate('common.label_value', { label: 'Folder', value })).toBe(
      translate('common.label_colon', { label: 'Folder' }) + value,
    );
    setLocale(FALLBACK_LOCALE);
  });

  it("titles the help page's sections as the help dialog's navigation does", () => {
    const headings = HELP_SECTIONS.map((s) => help.getElementById(s.id)?.querySelector('h2')?.textContent?.trim());
    expect(headings).toEqual(HELP_SECTIONS.map((s) => table.get(s.labelKey)));
  });
});
