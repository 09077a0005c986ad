// The settings client against a fake core: first start, conversions with backup and key move,
// the save queue with its base, conflicts and reset.
import { describe, expect, it } from 'vitest';
import { browserSettingsCore, createSettingsClient, KEY_NOT_MOVED_NOTICE, MOCK_SETTINGS_KEY, PRIMARY_PROVIDER_ID, RESET_NOTICE, type SettingsCore } from './client';
import { createDefaultSettings, QUICK_DEEP_NOTICE, type Settings } from './defaults';

class FakeCore implements SettingsCore {
  stored: unknown;
  backups: unknown[] = [];
  saves: Array<{ base: unknown; value: unknown }> = [];
  earlierKey: string | null = null;
  providerKeys = new Map<string, string>();
  logs: string[] = [];
  refuseSave: string | null = null;
  keyStoreBroken = false;

  constructor(stored: unknown = {}) {
    this.stored = stored;
  }
  load = async () => this.stored;
  save = async (base: unknown, value: unknown) => {
    this.saves.push({ base, value });
    if (this.refuseSave !== null) throw this.refuseSave;
    this.stored = { ...(value as object), savedBy: 'core' };
    return this.stored;
  };
  reset = async (value: unknown) => (this.stored = value);
  backup = async (value: unknown) => void this.backups.push(value);
  getApiKey = async () => this.earlierKey;
  setApiKey = async (value: string) => void (this.earlierKey = value === '' ? null : value);
  getProviderApiKey = async (id: string) => this.providerKeys.get(id) ?? null;
  setProviderApiKey = async (id: string, value: string) => {
    if (this.keyStoreBroken) throw 'Credential store locked';
    this.providerKeys.set(id, value);
  };
  emitSettingsChanged = async () => undefined;
  onSettingsChanged = async () => () => {};
  logError = async (message: string) => void this.logs.push(message);
}

const client = (core: FakeCore) => createSettingsClient(core, { language: () => 'de-AT' });
const primary = (s: Settings) => (s['providers'] as Array<Record<string, unknown>>)[0];

describe('loadSettings', () => {
  it('first start with an empty store answers and saves the defaults in the detected language', async () => {
    const core = new FakeCore();
    const c = client(core);
    const s = await c.loadSettings();
    expect(s.general['language']).toBe('de');
    expect(core.saves).toHaveLength(1);
    expect(core.backups).toEqual([]);
    expect(c.base()).toEqual({ ...s, savedBy: 'core' });
  });

  it('replaces an unrecognised version by defaults after backing it up, with the reset notice first', async () => {
    const stored = { version: 1, general: { theme: 'dark' } };
    const core = new FakeCore(stored);
    const s = await client(core).loadSettings();
    expect(core.backups).toEqual([stored]);
    expect(s['version']).toBe(9);
    expect(s['migrationNotices']).toEqual([RESET_NOTICE]);
    expect(s['statsRange']).toBe('7d');
    expect(primary(s)).toMatchObject({ id: PRIMARY_PROVIDER_ID, preset: 'openai', keyPresent: false, cachedModels: ['gpt-4o-mini'] });
  });

  it('builds one provider from the earlier product, moving its key', async () => {
    const core = new FakeCore({ baseUrl: 'https://api.groq.com/openai/v1/', model: 'm1', alwaysOnTop: false });
    core.earlierKey = 'sk-old';
    const s = await client(core).loadSettings();
    expect(primary(s)).toMatchObject({
      preset: 'groq',
      name: 'Groq',
      baseUrl: 'https://api.groq.com/openai/v1',
      keyPresent: true,
      cachedModels: ['m1'],
    });
    expect(s.general['alwaysOnTop']).toBe(false);
    expect(s['migrationNotices']).toEqual([]);
    expect(core.providerKeys.get(PRIMARY_PROVIDER_ID)).toBe('sk-old');
    expect(core.earlierKey).toBeNull();
  });

  it('leaves the earlier key and a notice when it cannot be moved, and settles it on a later load', async () => {
    const core = new FakeCore({ baseUrl: 'https://example.test/v1' });
    core.earlierKey = 'sk-old';
    core.keyStoreBroken = true;
    const first = await client(core).loadSettings();
    expect(first['migrationNotices']).toEqual([KEY_NOT_MOVED_NOTICE]);
    expect(primary(first)?.['preset']).toBe('custom');
    expect(core.earlierKey).toBe('sk-old');

    core.keyStoreBroken = false;
    const again = await client(core).loadSettings();
    expect(again['migrationNotices']).toEqual([]);
    expect(core.providerKeys.get(PRIMARY_PROVIDER_ID)).toBe('sk-old');
    expect(core.earlierKey).toBeNull();
  });

  it('repairs a current document and marks a present primary key', async () => {
    const doc = { ...createDefaultSettings('en'), version: 7, statsRange: 'all', providers: [{ id: PRIMARY_PROVIDER_ID, keyPresent: false }] };
    const core = new FakeCore(doc);
    core.providerKeys.set(PRIMARY_PROVIDER_ID, 'sk');
    const s = await client(core).loadSettings();
    expect([s['statsRange'], primary(s)?.['keyPresent']]).toEqual(['7d', true]);
    expect(s['migrationNotices']).toEqual([QUICK_DEEP_NOTICE]);
    expect(core.saves).toHaveLength(1);
    expect(core.backups).toEqual([]);
  });

  it('does not replace the stored object when its backup fails', async () => {
    const core = new FakeCore({ version: 1 });
    core.backup = async () => {
      throw 'disk full';
    };
    await expect(client(core).loadSettings()).rejects.toBe('disk full');
    expect(core.saves).toEqual([]);
  });
});

describe('saving', () => {
  it('saves in order against the last answer; a refused save keeps base and logs the error', async () => {
    const core = new FakeCore(createDefaultSettings('en'));
    const c = client(core);
    const loaded = await c.loadSettings();
    const first = { ...loaded, statsRange: '30d' };
    const second = { ...loaded, statsRange: 'all' };
    await Promise.all([c.saveSettings(first), c.saveSettings(second)]);
    expect(core.saves.map((s) => (s.value as Settings)['statsRange'])).toEqual(['30d', 'all']);
    expect(core.saves[1]?.base).toEqual({ ...first, savedBy: 'core' });

    const before = c.base();
    core.refuseSave = 'Die Einstellungen wurden inzwischen in einem anderen Fenster geändert.';
    await expect(c.saveSettings(loaded)).rejects.toBe(core.refuseSave);
    expect(c.base()).toBe(before);
    expect(core.logs).toEqual([`settings.json save failed: ${core.refuseSave}`]);
    core.refuseSave = null;
    await expect(c.saveRepairedSettings({ version: 9, general: { pillSize: 34 } })).resolves.toMatchObject({
      general: { pillSize: 30 },
    });
  });

  it('reset answers repaired defaults and makes the core answer the new base', async () => {
    const core = new FakeCore(createDefaultSettings('en'));
    const c = client(core);
    const value = await c.resetSettings();
    expect(value.general['language']).toBe('de');
    expect(c.base()).toEqual(value);
  });
});

describe('outside the app', () => {
  it('keeps the document and its backup in local storage', async () => {
    const items = new Map<string, string>();
    const storage = { getItem: (k: string) => items.get(k) ?? null, setItem: (k: string, v: string) => void items.set(k, v) };
    items.set(MOCK_SETTINGS_KEY, JSON.stringify({ version: 1, theme: 'dark' }));
    const c = createSettingsClient(browserSettingsCore(storage), { language: () => 'en' });
    const loaded = await c.loadSettings();
    expect(JSON.parse(items.get(`${MOCK_SETTINGS_KEY}.backup`) ?? 'null')).toEqual({ version: 1, theme: 'dark' });
    expect(JSON.parse(items.get(MOCK_SETTINGS_KEY) ?? 'null')).toEqual(loaded);
    items.set(MOCK_SETTINGS_KEY, '{broken');
    expect((await createSettingsClient(browserSettingsCore(storage)).loadSettings())['version']).toBe(9);
  });
});
