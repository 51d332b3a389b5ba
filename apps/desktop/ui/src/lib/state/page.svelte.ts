// All state of the main page, in parts by concern: the panel's values, their
// binding to the stored settings, the queue, the smart filter at work on it and
// the processing run, plus the messages and dialogs they share. Components
// render this state and call its methods; nothing here touches the DOM, so the
// rules are tested directly against a fake back end.

import { errorText, invoke, listen } from '../bridge';
import { error as logError, log } from '../log';
import type { AppSettings, BatchProgress } from '../types';
import { SmartFilterState } from './filter.svelte';
import { Messages } from './messages.svelte';
import { PanelState } from './panel.svelte';
import { QueueState } from './queue.svelte';
import { RunState } from './run.svelte';
import { SettingsBinding } from './settingsBinding.svelte';

export class PageState {
  readonly messages = new Messages();
  readonly panel = new PanelState(this.messages);
  readonly settings = new SettingsBinding(this.panel);
  readonly queue: QueueState = new QueueState(this.panel, this.messages, (files) => this.filter.keepMatching(files));
  readonly filter = new SmartFilterState(this.panel, this.queue, this.messages);
  readonly run = new RunState(this.panel, this.queue, this.messages);

  // Dialogs
  helpOpen = $state(false);
  helpSection = $state<string | null>(null);
  aboutOpen = $state(false);
  onboardingOpen = $state(false);

  /** The UI's locale as far as the page's rules care (re-checked when it changes). */
  localeTick = $state(0);

  private disposers: (() => void)[] = [];

  /** Reactive rules. Called once by the page (inside a component or an effect root). */
  installRules(): void {
    const localeTick = () => this.localeTick;
    this.settings.installRules(localeTick);
    this.panel.installRules(localeTick);
    this.run.installRules();
    this.queue.installRules();
  }

  async start(): Promise<void> {
    this.queue.restoreFolderTypes();
    this.settings.restoreMirrors();
    log('[MOUNT] Component mounting. Initial state - Queue:', this.queue.items.length, 'Folder batches:', this.queue.folderBatches.length);
    log('[APP] Starting initialization');

    const onboarding = this.checkOnboarding();

    await this.panel.loadFormats();
    await this.panel.loadModels();

    let filled = false;
    try {
      const off = await listen<BatchProgress>('batch-progress', (p) => this.run.applyProgress(p));
      this.disposers.push(off);
      await this.settings.load();
      filled = true;
    } catch (e) {
      this.messages.errorMessage = `Failed to load settings: ${errorText(e)}`;
    }
    if (filled && (await onboarding)) this.settings.arm();
  }

  /** Reads the onboarding flag; true when the read succeeded. */
  private async checkOnboarding(): Promise<boolean> {
    try {
      const s = await invoke<AppSettings>('get_settings');
      if (s.has_seen_onboarding === false) this.onboardingOpen = true;
      return true;
    } catch (e) {
      logError('Failed to check onboarding status:', e);
      return false;
    }
  }

  dispose(): void {
    for (const off of this.disposers) off();
    this.disposers = [];
    this.settings.dispose();
    this.messages.dispose();
  }

  clearAll(): void {
    const q = this.queue;
    log('[CLEAR] Clearing queue. Current sizes - Queue:', q.items.length, 'Folder batches:', q.folderBatches.length);
    q.clear();
    this.run.processButtonPercent = 0;
    this.messages.errorMessage = '';
    log('[CLEAR] Queue cleared. New sizes - Queue:', 0, 'Folder batches:', 0);
  }

  /** F1: help at the section of the element under the focus. */
  handleHelpKey(event: KeyboardEvent): void {
    if (event.key !== 'F1') return;
    event.preventDefault();
    event.stopPropagation();
    if (this.helpOpen) return;
    let section = 'overview';
    let node = event.target instanceof Element ? event.target : null;
    while (node && node !== document.body) {
      const value = node.getAttribute('data-help-section');
      if (value) {
        section = value;
        break;
      }
      node = node.parentElement;
    }
    this.openHelp(section);
  }

  openHelp(section: string | null): void {
    this.helpSection = section;
    this.helpOpen = true;
  }
}
