// The page's catalogue client over the vendor fetch and, inside the shell, the key-value store file
// "catalog.json"; a page outside the shell caches in local storage.

import { insideShell, invoke, logFrontendDiagnostics, storeFile } from '../bridge';
import { fetchVendor } from '../net';
import { page } from '../storage/storage';
import {
  CATALOG_STORE_FILE,
  CATALOG_STORE_KEY,
  createCatalogClient,
  storedCatalogCache,
  type CatalogCacheEntry,
  type CatalogCacheStore,
  type CatalogClient,
} from './catalogClient';

/** The store plugin's file, loaded once without automatic saving. */
function cacheStore(path: string): CatalogCacheStore {
  const file = storeFile(invoke, path, { autoSave: false });
  return {
    read: () => file.get(CATALOG_STORE_KEY),
    write: async (entry: CatalogCacheEntry) => {
      await file.set(CATALOG_STORE_KEY, entry);
      await file.save();
    },
  };
}

let instance: CatalogClient | null = null;

export function catalog(): CatalogClient {
  instance ??= createCatalogClient({
    resilientFetch: (url, init) => fetchVendor(url, init),
    cache: insideShell() ? cacheStore(CATALOG_STORE_FILE) : storedCatalogCache(page),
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
