// Runs a PageState with its reactive rules outside any component.
import { flushSync } from 'svelte';
import { PageState } from '../lib/state/page.svelte';

export function createPage(): { page: PageState; destroy: () => void } {
  const page = new PageState();
  const destroy = $effect.root(() => {
    page.installRules();
  });
  flushSync();
  return { page, destroy };
}

/** Lets pending promise continuations run (the fake bridge answers asynchronously). */
export async function settle(rounds = 20): Promise<void> {
  for (let i = 0; i < rounds; i++) {
    await Promise.resolve();
    flushSync();
  }
}
