// Placeholder until the message catalogue and locale handling land: `t` answers the key
// itself so that components can be written against the final store shape now.
import { readable } from 'svelte/store';

export type Translate = (key: string, options?: { values?: Record<string, unknown> }) => string;

export const t = readable<Translate>((key) => key);
