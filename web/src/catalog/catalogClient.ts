// The window's catalogue client: a cached catalogue at first use, then refreshes from the
// service with an entity tag; only the newest refresh applies its result.

import type { ProfileName } from '../net/profiles';
import { CATALOG_STORAGE_KEY, type StoredValues } from '../storage/storage';
import { parseCatalog, type Catalog, type CatalogModel } from './catalogContract';

export const CATALOG_CACHE_SCHEMA = 14;
export const CATALOG_STORE_FILE = 'catalog.json';
export const CATALOG_STORE_KEY = 'entry';
export const TIMEOUT_TEXT = 'Zeitüberschreitung';

export interface CatalogCacheEntry {
  baseUrl: string;
  schema: number;
  etag: string | null;
  payload: unknown;
  fetchedAt: number;
}

/** The store file "catalog.json" (no automatic saving). */
export interface CatalogCacheStore {
  read(): Promise<unknown>;
  write(entry: CatalogCacheEntry): Promise<void>;
}

/** The cache outside the shell: the same entry as JSON text in local storage (or its memory copy). */
export function storedCatalogCache(stored: Pick<StoredValues, 'readStored' | 'writeStored'>): CatalogCacheStore {
  return {
    read: async () => {
      const raw = stored.readStored(CATALOG_STORAGE_KEY);
      return raw === null ? null : (JSON.parse(raw) as unknown);
    },
    write: async (entry) => stored.writeStored(CATALOG_STORAGE_KEY, JSON.stringify(entry)),
  };
}

export interface CatalogClientOptions {
  resilientFetch: (url: string, init: RequestInit & { profile: ProfileName }) => Promise<Response>;
  cache: CatalogCacheStore;
  now?: () => number;
}

export const normalizeCatalogBase = (base: string): string => base.trim().replace(/\/+$/, '');

const isTimeout = (error: unknown): boolean => {
  const name = (error as { name?: unknown } | null)?.name;
  return name === 'AbortError' || name === 'TimeoutError';
};

export function createCatalogClient(options: CatalogClientOptions) {
  const now = options.now ?? Date.now;
  let catalog: Catalog | null = null;
  let base: string | null = null;
  let etag: string | null = null;
  let lastError: string | null = null;
  let generation = 0;
  let inFlight: { base: string; promise: Promise<Catalog | null> } | null = null;
  let cacheLoad: Promise<void> | null = null;
  let writes: Promise<void> = Promise.resolve();
  const listeners = new Set<(catalog: Catalog | null) => void>();

  const notify = () => {
    for (const listener of [...listeners]) listener(catalog);
  };

  async function loadCache(g: number, b: string): Promise<void> {
    try {
      const entry = (await options.cache.read()) as Partial<CatalogCacheEntry> | null | undefined;
      if (entry === null || entry === undefined || typeof entry !== 'object') return;
      if (entry.schema !== CATALOG_CACHE_SCHEMA || typeof entry.baseUrl !== 'string') return;
      if (normalizeCatalogBase(entry.baseUrl) !== b || b === '' || g !== generation) return;
      catalog = parseCatalog(entry.payload);
      base = b;
      etag = typeof entry.etag === 'string' ? entry.etag : null;
      notify();
    } catch {
      // An unreadable entry is ignored.
    }
  }

  const queueWrite = (entry: CatalogCacheEntry): Promise<void> => {
    writes = writes.then(() => options.cache.write(entry)).catch(() => {});
    return writes;
  };

  async function refresh(b: string, g: number): Promise<Catalog | null> {
    cacheLoad ??= loadCache(g, b);
    await cacheLoad;
    if (g !== generation) return null;
    if (b === '') return catalog;
    if (base !== b) {
      catalog = null;
      etag = null;
      base = b;
      notify();
    }
    try {
      const headers: Record<string, string> = { accept: 'application/json' };
      if (etag !== null) headers['if-none-match'] = etag;
      const response = await options.resilientFetch(`${b}/catalog`, { method: 'GET', headers, profile: 'metadata' });
      if (g !== generation) {
        await response.body?.cancel().catch(() => {});
        return null;
      }
      if (response.status === 304) {
        if (catalog === null) throw new Error('catalog: 304 without a cached catalog');
        lastError = null;
        return catalog;
      }
      if (response.status < 200 || response.status > 299) {
        await response.body?.cancel().catch(() => {});
        throw new Error(`HTTP ${response.status}`);
      }
      const raw: unknown = JSON.parse(await response.text());
      const parsed = parseCatalog(raw);
      if (g !== generation) return null;
      catalog = parsed;
      etag = response.headers.get('etag');
      lastError = null;
      notify();
      await queueWrite({ baseUrl: b, schema: CATALOG_CACHE_SCHEMA, etag, payload: raw, fetchedAt: now() });
      return g === generation ? catalog : null;
    } catch (error) {
      if (g !== generation) return null;
      lastError = isTimeout(error) ? TIMEOUT_TEXT : error instanceof Error ? error.message : String(error);
      return catalog;
    }
  }

  const client = {
    refreshCatalog(address: string): Promise<Catalog | null> {
      const b = normalizeCatalogBase(address);
      if (inFlight !== null && inFlight.base === b) return inFlight.promise;
      generation += 1;
      const promise = refresh(b, generation);
      const entry = { base: b, promise };
      inFlight = entry;
      const settle = () => {
        if (inFlight === entry) inFlight = null;
      };
      promise.then(settle, settle);
      return promise;
    },
    getCatalog: (): Catalog | null => catalog,
    lastCatalogError: (): string | null => lastError,
    onCatalogChanged(callback: (catalog: Catalog | null) => void): () => void {
      listeners.add(callback);
      return () => listeners.delete(callback);
    },
    catalogModelById: (id: string): CatalogModel | null => catalog?.models.find((m) => m.id === id) ?? null,
    async requestModelId(address: string, purpose: 'title' | 'quick', signal?: AbortSignal): Promise<string | null> {
      const abortError = () => signal?.reason ?? new DOMException('The operation was aborted.', 'AbortError');
      if (signal?.aborted) throw abortError();
      const candidate = (): string | null => {
        if (purpose === 'title' && catalog?.title?.model) return catalog.title.model;
        return catalog?.models.find((m) => m.slot === 'quick' && m.active !== false)?.id ?? null;
      };
      const first = candidate();
      if (first !== null) return first;
      await client.refreshCatalog(address);
      if (signal?.aborted) throw abortError();
      return candidate();
    },
  };
  return client;
}

export type CatalogClient = ReturnType<typeof createCatalogClient>;

/** Whether the catalogue offers direct dictation (an active asr model "dictation-direct-primary"). */
export function offersDirectDictation(catalog: Catalog | null): boolean {
  return catalog?.models.some((m) => m.id === 'dictation-direct-primary' && m.kind === 'asr' && m.active !== false) ?? false;
}

/** The catalogue's status message when it is not blank. */
export function catalogStatusMessage(catalog: Catalog | null): string | null {
  const message = catalog?.system?.status_message;
  return typeof message === 'string' && message.trim() !== '' ? message : null;
}
