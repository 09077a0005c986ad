// The shell's key-value store files as a page uses them: a file is loaded once (by its plain
// name in the program's data folder) and then read, written and saved by the resource id the
// load answered. A failed load is retried by the next use.

import type { CommandArgs } from './bridge';

export interface StoreLoadOptions {
  /** false: only `save` writes; true or a delay in milliseconds: saves after changes. */
  autoSave?: boolean | number;
}

export interface StoreFile {
  get(key: string): Promise<unknown | null>;
  set(key: string, value: unknown): Promise<void>;
  save(): Promise<void>;
}

type Invoke = <T = unknown>(cmd: string, args?: CommandArgs) => Promise<T>;

export function storeFile(invoke: Invoke, path: string, options: StoreLoadOptions = {}): StoreFile {
  let rid: Promise<number> | null = null;
  const load = (): Promise<number> => {
    if (rid === null) {
      const started = invoke<number>('plugin:store|load', { path, options: { ...options } });
      rid = started;
      started.catch(() => {
        if (rid === started) rid = null;
      });
    }
    return rid;
  };
  return {
    get: async (key) => {
      const id = await load();
      const [value, exists] = await invoke<[unknown, boolean]>('plugin:store|get', { rid: id, key });
      return exists ? value : null;
    },
    set: async (key, value) => {
      const id = await load();
      await invoke('plugin:store|set', { rid: id, key, value });
    },
    save: async () => {
      const id = await load();
      await invoke('plugin:store|save', { rid: id });
    },
  };
}
