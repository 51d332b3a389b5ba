import { describe, expect, it } from 'vitest';

import { HELP_SECTIONS, sanitize_help } from './HelpDialog.svelte';
import { SUPPORTED_LOCALES } from '../i18n';

// The pages ship as static files next to the bundle; read their source here.
const sources = import.meta.glob('../../../public/docs/help.*.html', {
  query: '?raw',
  import: 'default',
  eager: true,
}) as Record<string, string>;

const pages = new Map(
  Object.entries(sources).map(([path, text]) => [path.replace(/^.*help\.(.+)\.html$/, '$1'), text]),
);

describe('help pages', () => {
  it('exist for exactly the shipped locales', () => {
    expect([...pages.keys()].sort()).toEqual(SUPPORTED_LOCALES.map((l) => l.code).sort());
  });

  describe.each(SUPPORTED_LOCALES.map((l) => l.code))('%s', (code) => {
    const source = pages.get(code) ?? '';
    const doc = new DOMParser().parseFromString(source, 'text/html');

    it('is a complete document in its own language', () => {
      expect(doc.documentElement.getAttribute('lang')).toBe(code);
      expect(doc.querySelector('meta[charset]')?.getAttribute('charset')?.toLowerCase()).toBe('utf-8');
      expect(doc.querySelector('meta[name="viewport"]')).not.toBeNull();
      expect(doc.title.trim()).not.toBe('');
      expect(doc.body.querySelectorAll('h1')).toHaveLength(1);
    });

    it('holds the seven sections in navigation order, each opening with its heading', () => {
      const sections = Array.from(doc.body.querySelectorAll('section'));
      expect(sections.map((s) => s.id)).toEqual(HELP_SECTIONS.map((s) => s.id));
      for (const section of sections) {
        expect(section.firstElementChild?.tagName, section.id).toBe('H2');
        expect(section.querySelectorAll('h3').length, section.id).toBeGreaterThan(0);
      }
    });

    it('describes this program on Linux: the AI steps on the processor, no other platform named', () => {
      expect(doc.body.textContent).not.toMatch(/DirectML|Windows|macOS|CUDA|Metal|CoreML/);
      const ai = doc.getElementById('ai-enhancement')?.textContent ?? '';
      expect(ai).toContain('Linux');
      expect(ai).toContain('CPU');
    });

    it('loses nothing but the head to the sanitiser', () => {
      const shown = document.createElement('div');
      shown.innerHTML = sanitize_help(source);
      expect(shown.innerHTML).toBe(doc.body.innerHTML);
    });
  });
});
