import { cleanup } from '@testing-library/svelte';
import { afterEach, beforeAll, expect } from 'vitest';
import { takeProblems } from './commandShapes';
import { setTransport } from '../lib/bridge';
import { init_localisation, setLocale } from '../lib/i18n';

// jsdom has the dialog element without its modal behaviour. Opening and closing are
// enough here; focus containment and Escape are the browser's, checked in the real window.
if (!HTMLDialogElement.prototype.showModal) {
  HTMLDialogElement.prototype.showModal = function (this: HTMLDialogElement) {
    this.setAttribute('open', '');
  };
  HTMLDialogElement.prototype.close = function (this: HTMLDialogElement) {
    if (!this.hasAttribute('open')) return;
    this.removeAttribute('open');
    this.dispatchEvent(new Event('close'));
  };
}

// Components are tested with the English texts, whatever the machine's language.
beforeAll(() => {
  init_localisation();
  setLocale('en-US');
});

afterEach(() => {
  // Every call the page made through the fake bridge is one the back end would read.
  expect(takeProblems()).toEqual([]);
  cleanup();
  setTransport(null);
  localStorage.clear();
});
