// The page's presets (asked of the core once) and its model discovery over the shell's HTTP client.

import { operations, invoke } from '../bridge';
import { numberLocale } from '../i18n/locale';
import { appFetch } from '../net';
import { createDiscovery, type Discovery } from './discovery';
import { createPresets, type Presets, type PresetsDocument } from './presets';

let loaded: Presets | null = null;
let loading: Promise<Presets> | null = null;

/** The presets, asked of the core on the first call; a failure lets the next call ask again. */
export function loadPresets(): Promise<Presets> {
  if (loaded !== null) return Promise.resolve(loaded);
  if (loading === null) {
    const asked = invoke<PresetsDocument>('provider_presets').then((doc) => (loaded = createPresets(doc)));
    loading = asked;
    asked.catch(() => {
      if (loading === asked) loading = null;
    });
  }
  return loading;
}

/** The loaded presets; only valid after `loadPresets` resolved. */
export function presets(): Presets {
  if (loaded === null) throw new Error('provider presets are not loaded yet');
  return loaded;
}

let instance: Discovery | null = null;

export function discovery(): Discovery {
  instance ??= createDiscovery({
    presets,
    fetch: (url, init) => appFetch(url, init),
    getProviderApiKey: (id) => operations().getProviderApiKey(id),
    locale: numberLocale,
  });
  return instance;
}

export * from './discovery';
export * from './presets';
export * from './providerFailure';
