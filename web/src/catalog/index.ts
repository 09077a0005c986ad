// The page's catalogue client over the vendor fetch and the key-value store file "catalog.json".

import { invoke, logFrontendDiagnostics } from '../bridge';
import { fetchVendor } from '../net';
import {
  CATALOG_STORE_FILE,
  CATALOG_STORE_KEY,
  createCatalogClient,
  type CatalogCacheEntry,
  type CatalogCacheStore,
  type CatalogClient,
} from './catalogClient';

/** The store plugin's file, loaded once without automatic saving. */
function storeFile(path: string): CatalogCacheStore {
  let rid: Promise<number> | null = null;
  const load = (): Promise<number> => {
    if (rid === null) {
      const started = invoke<number>('plugin:store|load', { path, options: { autoSave: false } });
      rid = started;
      started.catch(() => {
        if (rid === started) rid = null;
      });
    }
    return rid;
  };
  return {
    read: async () => {
      const id = await load();
      const [value, exists] = await invoke<[unknown, boolean]>('plugin:store|get', { rid: id, key: CATALOG_STORE_KEY });
      return exists ? value : null;
    },
    write: async (entry: CatalogCacheEntry) => {
      const id = await load();
      await invoke('plugin:store|set', { rid: id, key: CATALOG_STORE_KEY, value: entry });
      await invoke('plugin:store|save', { rid: id });
    },
  };
}

let instance: CatalogClient | null = null;

export function catalog(): CatalogClient {
  instance ??= createCatalogClient({
    resilientFetch: (url, init) => fetchVendor(url, init),
    cache: storeFile(CATALOG_STORE_FILE),
  });
  return instance;
}

/** The application window's refresh: logs the failure it ends with. */
export async function refreshWindowCatalog(base: string): Promise<void> {
  const client = catalog();
  await client.refreshCatalog(base);
  const error = client.lastCatalogError();
  if (error !== null) await logFrontendDiagnostics('warn', `catalog unavailable: ${error}`).catch(() => {});
}

export * from './catalogClient';
export * from './catalogContract';
