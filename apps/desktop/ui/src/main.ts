import './app.css';
import { mount } from 'svelte';
import App from './App.svelte';
import { invoke } from './lib/bridge';
import { mirror_console } from './lib/console';
import { init_localisation, setLocale } from './lib/i18n';
import './lib/theme';
import type { AppSettings } from './lib/types';

mirror_console();
console.log('[Main] Tarnwick UI starting...');
init_localisation();

const target = document.getElementById('app');
if (!target) throw new Error('missing #app element');
const app = mount(App, { target });
console.log('[Main] App mounted successfully');

// Applies a language chosen earlier in this run once the settings arrive; the
// page does the same in its own start-up, so whichever is first wins nothing.
void (async () => {
  console.log('[Main] Loading settings from backend...');
  try {
    const settings = await invoke<AppSettings>('get_settings');
    console.log('[Main] Settings loaded:', settings);
    console.log('[Main] Saved locale from settings:', settings.locale);
    if (settings.locale && settings.locale !== 'en-US') {
      console.log('[Main] Applying saved locale:', settings.locale);
      setLocale(settings.locale);
      console.log('[Main] Locale applied');
    }
  } catch (e) {
    console.error('[Main] Failed to load settings:', e);
  }
})();

export default app;
