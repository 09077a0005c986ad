// The settings client of one window: loads the document from the core and repairs it, converts
// documents of older or unknown versions (among them the earlier product's settings), saves
// whole documents against the version this window last saw (`base`), writes a backup before it
// replaces anything it cannot use, resets to defaults and keeps the windows in step through
// `settings-changed`.
//
// Invariants: `base` is the last stored document this window got from the core: the answer to
// a load, save or reset, or the stored document read again after a `settings-changed` (the empty
// object before); never a document the window built itself. A failed save or reset leaves it
// unchanged. Saves, backups, resets and the reads after a `settings-changed` run one after
// another through one queue; a failure does not stop the queue.

import { createDefaultSettings, DEFAULT_PLATFORM, isRecognisedVersion, isRecord, repairSettings, type PlatformDefaults, type Settings } from './defaults';
import { detectPresetForBaseUrl, normalizeBaseUrl, presetDefaultBaseUrl, presetDisplayName } from './presets';

export const PRIMARY_PROVIDER_ID = 'provider-primary';
export const MOCK_SETTINGS_KEY = 'orvi-typing.mock.settings';
export const RESET_NOTICE = 'Settings were reset because their stored version was not recognized. The previous state was backed up.';
export const KEY_NOT_MOVED_NOTICE = 'The API key could not be moved yet. It remains in the previous secure credential entry and migration will be retried.';
const DEFAULT_EARLIER_MODEL = 'gpt-4o-mini';

const sameJson = (a: unknown, b: unknown): boolean => JSON.stringify(a) === JSON.stringify(b);

/**
 * The edits from `sent` to `edited` carried onto `stored`: members the edit left as they were
 * sent take the stored value, objects are followed member by member, and any other member keeps
 * the edited value. A window whose save was answered while newer edits waited builds its next
 * document this way, so what other windows stored meanwhile is not sent back as its own change.
 */
export function rebaseEdits(stored: unknown, sent: unknown, edited: unknown): unknown {
  if (sameJson(sent, edited)) return stored;
  if (!isRecord(stored) || !isRecord(sent) || !isRecord(edited)) return edited;
  const out: Record<string, unknown> = { ...stored };
  for (const key of new Set([...Object.keys(sent), ...Object.keys(edited)])) {
    const next = rebaseEdits(stored[key], sent[key], edited[key]);
    if (next === undefined) delete out[key];
    else out[key] = next;
  }
  return out;
}

/** What the client needs of the core (or of the browser stand-in outside the app). */
export interface SettingsCore {
  load(): Promise<unknown>;
  save(base: unknown, value: unknown): Promise<unknown>;
  reset(value: unknown): Promise<unknown>;
  backup(value: unknown): Promise<unknown>;
  getApiKey(): Promise<string | null>;
  setApiKey(value: string): Promise<unknown>;
  getProviderApiKey(providerId: string): Promise<string | null>;
  setProviderApiKey(providerId: string, value: string): Promise<unknown>;
  emitSettingsChanged(payload: unknown): Promise<unknown>;
  onSettingsChanged(handler: (payload: unknown) => void): Promise<() => void>;
  logError(message: string): Promise<unknown>;
}

export interface SettingsClientOptions {
  platform?: () => PlatformDefaults;
  language?: () => string;
}

const errorText = (error: unknown): string => {
  if (typeof error === 'string') return error;
  if (error instanceof Error) return error.message;
  try {
    return JSON.stringify(error) ?? String(error);
  } catch {
    return String(error);
  }
};

/** A key read whose failure counts as no key. */
async function keyOrNone(read: Promise<string | null>): Promise<string | null> {
  try {
    const key = await read;
    return typeof key === 'string' && key !== '' ? key : null;
  } catch {
    return null;
  }
}

export function createSettingsClient(core: SettingsCore, options: SettingsClientOptions = {}) {
  const platform = options.platform ?? (() => DEFAULT_PLATFORM);
  const fresh = () => (options.language ? createDefaultSettings(options.language()) : createDefaultSettings());
  let base: unknown = {};
  let queue: Promise<unknown> = Promise.resolve();

  function queued<T>(work: () => Promise<T>): Promise<T> {
    const run = queue.then(work, work);
    queue = run.catch(() => {});
    return run;
  }

  /** The core's answer to saving `document` against `base`; a refusal is logged and thrown. */
  async function saveAgainstBase(document: Settings): Promise<unknown> {
    try {
      return await core.save(base, document);
    } catch (error) {
      await core.logError(`settings.json save failed: ${errorText(error).slice(0, 300)}`).catch(() => {});
      throw error;
    }
  }

  /** Stores the earlier single key as the primary provider's key; true when the read-back matches. */
  async function moveEarlierKey(key: string): Promise<boolean> {
    try {
      await core.setProviderApiKey(PRIMARY_PROVIDER_ID, key);
      return (await core.getProviderApiKey(PRIMARY_PROVIDER_ID)) === key;
    } catch {
      return false;
    }
  }

  const client = {
    base: (): unknown => base,

    repairSettings: (document: unknown): Settings => repairSettings(document, platform()),

    /** Saves `document` against `base`; the core's answer becomes `base` and is answered. */
    saveSettings: (document: Settings): Promise<unknown> =>
      queued(async () => {
        base = await saveAgainstBase(document);
        return base;
      }),

    saveRepairedSettings: (document: unknown): Promise<unknown> => client.saveSettings(client.repairSettings(document)),

    /**
     * After a `settings-changed`: reads the stored document (after this window's own queued
     * saves) and, when `follow()` agrees, makes it `base` and answers it repaired for the view;
     * null when the window keeps its view.
     */
    followStoredSettings: (follow: () => boolean): Promise<Settings | null> =>
      queued(async () => {
        const stored = await core.load();
        if (!isRecognisedVersion(stored) || !follow()) return null;
        base = stored;
        return client.repairSettings(stored);
      }),

    backupSettings: (value: unknown): Promise<unknown> => queued(() => core.backup(value)),

    resetSettings: async (): Promise<Settings> => {
      const value = client.repairSettings(fresh());
      await queued(async () => {
        base = await core.reset(value);
      });
      return value;
    },

    /** A current document built from the earlier product's settings object. */
    importEarlierSettings: async (earlier: Record<string, unknown>): Promise<Settings> => {
      const key = await keyOrNone(core.getApiKey());
      if (Object.keys(earlier).length === 0 && key === null) return client.repairSettings(fresh());
      const baseUrl = normalizeBaseUrl(typeof earlier['baseUrl'] === 'string' ? earlier['baseUrl'] : presetDefaultBaseUrl('openai'));
      const model = typeof earlier['model'] === 'string' && earlier['model'] !== '' ? earlier['model'] : DEFAULT_EARLIER_MODEL;
      const preset = detectPresetForBaseUrl(baseUrl);
      const defaults = fresh();
      const document = client.repairSettings({
        ...defaults,
        modelSource: 'orviki',
        providers: [
          {
            id: PRIMARY_PROVIDER_ID,
            preset,
            name: presetDisplayName(preset),
            baseUrl,
            enabled: true,
            keyPresent: key !== null,
            cachedModels: [model],
          },
        ],
        general: { ...defaults.general, alwaysOnTop: typeof earlier['alwaysOnTop'] === 'boolean' ? earlier['alwaysOnTop'] : true },
        migrationNotices: [],
      });
      if (key !== null && !(await moveEarlierKey(key))) {
        document['migrationNotices'] = [...(document['migrationNotices'] as string[]), KEY_NOT_MOVED_NOTICE];
      }
      return document;
    },

    loadSettings: async (): Promise<Settings> => {
      const answer = await core.load();
      base = answer ?? {};
      if (isRecognisedVersion(answer)) {
        const document = client.repairSettings(answer);
        document.statsRange = '7d';
        return settlePrimaryKey(document);
      }
      const earlier = isRecord(answer) ? answer : {};
      if (Object.keys(earlier).length > 0) await client.backupSettings(earlier);
      const document = await client.importEarlierSettings(earlier);
      if ('version' in earlier) document['migrationNotices'] = [RESET_NOTICE, ...(document['migrationNotices'] as string[])];
      document.statsRange = '7d';
      await client.saveSettings(document);
      const earlierKey = await keyOrNone(core.getApiKey());
      if (earlierKey !== null && earlierKey === (await keyOrNone(core.getProviderApiKey(PRIMARY_PROVIDER_ID)))) {
        await core.setApiKey('').catch(() => {});
      }
      return document;
    },

    broadcastSettings: (document: unknown): Promise<unknown> => core.emitSettingsChanged(document),

    onSettingsChanged: (handler: (payload: unknown) => void): Promise<() => void> => core.onSettingsChanged(handler),
  };

  /** The primary provider's key after an earlier product: marked present, moved out of the old entry. */
  async function settlePrimaryKey(document: Settings): Promise<Settings> {
    const providers = document['providers'] as Array<Record<string, unknown>>;
    const index = providers.findIndex((p) => p['id'] === PRIMARY_PROVIDER_ID);
    if (index < 0) return document;
    const earlierKey = await keyOrNone(core.getApiKey());
    const providerKey = await keyOrNone(core.getProviderApiKey(PRIMARY_PROVIDER_ID));
    const withEntry = (entry: Record<string, unknown>): Settings => ({
      ...document,
      providers: providers.map((p, i) => (i === index ? entry : p)),
    });
    if ((earlierKey !== null || providerKey !== null) && providers[index]?.['keyPresent'] === false) {
      document = withEntry({ ...providers[index], keyPresent: true });
      await client.saveSettings(document).catch(() => {});
    }
    if (earlierKey !== null && providerKey === null) {
      try {
        if (await moveEarlierKey(earlierKey)) {
          await core.setApiKey('');
          const notices = (document['migrationNotices'] as string[]).filter((n) => !n.includes('could not be moved'));
          document = { ...document, migrationNotices: notices };
          await client.saveSettings(document);
        }
      } catch {
        // The key stays in the earlier entry; the next load tries again.
      }
    }
    return document;
  }

  return client;
}

export type SettingsClient = ReturnType<typeof createSettingsClient>;

interface LocalStorageLike {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
}

/** Outside the app: the document as JSON text in the browser's local storage. */
export function browserSettingsCore(storage: LocalStorageLike | null): SettingsCore {
  const read = (): unknown => {
    const text = storage?.getItem(MOCK_SETTINGS_KEY);
    if (text == null) return {};
    try {
      return JSON.parse(text) as unknown;
    } catch {
      return {};
    }
  };
  const write = async (key: string, value: unknown): Promise<unknown> => {
    storage?.setItem(key, JSON.stringify(value));
    return value;
  };
  return {
    load: async () => read(),
    save: (_base, value) => write(MOCK_SETTINGS_KEY, value),
    reset: (value) => write(MOCK_SETTINGS_KEY, value),
    backup: (value) => write(`${MOCK_SETTINGS_KEY}.backup`, value),
    getApiKey: async () => null,
    setApiKey: async () => undefined,
    getProviderApiKey: async () => null,
    setProviderApiKey: async () => undefined,
    emitSettingsChanged: async () => undefined,
    onSettingsChanged: async () => () => {},
    logError: async () => undefined,
  };
}
