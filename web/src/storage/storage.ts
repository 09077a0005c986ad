// Small values kept between page loads in local storage, with a memory copy for the page's
// lifetime: unavailable or failing storage degrades to the copy and never throws to callers.
// Availability is decided once per store by a probe write.

import { TOKEN_STORAGE_KEY } from '../bridge/token';

export const FACTORY_RESET_FOLLOWER_KEY = 'orvi-typing.factory-reset-follower';
export const DICT_FAILURE_DISMISSED_KEY = 'orvi-typing.dict-failure-dismissed';
/** The catalogue cache entry of a page outside the shell (inside, the shell's store file holds it). */
export const CATALOG_STORAGE_KEY = 'orvi-typing.catalog.v1';
const PROBE_KEY = '__ctx_probe__';
const APP_PREFIX = 'orvi-typing.';

type StorageLike = Pick<Storage, 'getItem' | 'setItem' | 'removeItem' | 'key' | 'length' | 'clear'>;

export interface StoredValues {
  readStored(key: string): string | null;
  writeStored(key: string, value: string): void;
  removeStored(key: string): void;
  clearLocalAppData(): void;
  markFactoryResetFollower(): void;
  takeFactoryResetFollower(): boolean;
}

export function createStoredValues(local: () => StorageLike | null, session: () => StorageLike | null): StoredValues {
  const memory = new Map<string, string>();
  let available: boolean | null = null;
  const localStore = (): StorageLike | null => {
    if (available === null) {
      try {
        const store = local();
        if (store === null) throw new Error('no storage');
        store.setItem(PROBE_KEY, '1');
        store.removeItem(PROBE_KEY);
        available = true;
      } catch {
        available = false;
      }
    }
    if (!available) return null;
    try {
      return local();
    } catch {
      return null;
    }
  };
  const sessionStore = (): StorageLike | null => {
    try {
      return session();
    } catch {
      return null;
    }
  };
  return {
    readStored(key) {
      const store = localStore();
      if (store !== null) {
        try {
          return store.getItem(key);
        } catch {
          // Falls back to the memory copy below.
        }
      }
      return memory.get(key) ?? null;
    },
    writeStored(key, value) {
      memory.set(key, value);
      try {
        localStore()?.setItem(key, value);
      } catch {
        // The memory copy stands.
      }
    },
    removeStored(key) {
      memory.delete(key);
      try {
        localStore()?.removeItem(key);
      } catch {
        // Nothing more to do.
      }
    },
    clearLocalAppData() {
      for (const key of [...memory.keys()]) if (key.startsWith(APP_PREFIX)) memory.delete(key);
      try {
        const store = localStore();
        if (store !== null) {
          const doomed: string[] = [];
          for (let i = 0; i < store.length; i++) {
            const key = store.key(i);
            if (key !== null && key.startsWith(APP_PREFIX)) doomed.push(key);
          }
          for (const key of doomed) store.removeItem(key);
        }
      } catch {
        // Left as it is.
      }
      try {
        // The window's token lives in session storage too; without it a reload cannot reconnect.
        const store = sessionStore();
        const token = store?.getItem(TOKEN_STORAGE_KEY) ?? null;
        store?.clear();
        if (token !== null) store?.setItem(TOKEN_STORAGE_KEY, token);
      } catch {
        // Left as it is.
      }
    },
    markFactoryResetFollower() {
      try {
        sessionStore()?.setItem(FACTORY_RESET_FOLLOWER_KEY, '1');
      } catch {
        // The next mount will not know it followed a reset.
      }
    },
    takeFactoryResetFollower() {
      try {
        const store = sessionStore();
        if (store === null) return false;
        const set = store.getItem(FACTORY_RESET_FOLLOWER_KEY) === '1';
        store.removeItem(FACTORY_RESET_FOLLOWER_KEY);
        return set;
      } catch {
        return false;
      }
    },
  };
}

/** The page's stored values (local and session storage of this window). */
export const page = createStoredValues(
  () => (typeof window === 'undefined' ? null : window.localStorage),
  () => (typeof window === 'undefined' ? null : window.sessionStorage),
);

export const readStored = (key: string): string | null => page.readStored(key);
export const writeStored = (key: string, value: string): void => page.writeStored(key, value);
export const removeStored = (key: string): void => page.removeStored(key);
export const clearLocalAppData = (): void => page.clearLocalAppData();
export const markFactoryResetFollower = (): void => page.markFactoryResetFollower();
export const takeFactoryResetFollower = (): boolean => page.takeFactoryResetFollower();
