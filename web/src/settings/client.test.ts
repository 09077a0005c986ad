// The settings client against a fake core: first start, conversions with backup and key move,
// the save queue with its base, conflicts and reset.
import { describe, expect, it } from 'vitest';
import { browserSettingsCore, createSettingsClient, KEY_NOT_MOVED_NOTICE, MOCK_SETTINGS_KEY, PRIMARY_PROVIDER_ID, rebaseEdits, RESET_NOTICE, type SettingsCore } from './client';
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

/** One stored document for several windows, merged member by member against each save's base. */
class MergingCore extends FakeCore {
  override save = async (base: unknown, value: unknown) => {
    this.saves.push({ base, value });
    const same = (a: unknown, b: unknown) => JSON.stringify(a) === JSON.stringify(b);
    const stored = { ...(this.stored as Record<string, unknown>) };
    const from = base as Record<string, unknown>;
    for (const [key, wanted] of Object.entries(value as Record<string, unknown>)) {
      if (same(from[key], wanted) || same(stored[key], wanted)) continue;
      if (!same(stored[key], from[key])) throw 'Die Einstellungen wurden inzwischen geändert.';
      stored[key] = wanted;
    }
    this.stored = stored;
    return stored;
  };
}

describe('base of the next save', () => {
  it("a window that followed another window's save does not write the followed values back", async () => {
    const core = new MergingCore({ ...createDefaultSettings('en'), onboardingCompleted: false });
    const a = client(core);
    const b = client(core);
    const inA = await a.loadSettings();
    await b.loadSettings();
    const stored = await a.saveSettings({ ...inA, onboardingCompleted: true });
    expect(stored).toBe(core.stored);

    // B follows A's save by reading the stored document again.
    const inB = await b.followStoredSettings(() => true);
    expect(inB?.['onboardingCompleted']).toBe(true);
    expect(b.base()).toBe(core.stored);

    // A turns the member back; B, not yet told, saves another member from what it shows.
    await a.saveSettings({ ...a.repairSettings(stored), onboardingCompleted: false });
    await b.saveSettings({ ...(inB as Settings), statsRange: '30d' });
    expect(core.stored).toMatchObject({ onboardingCompleted: false, statsRange: '30d' });
  });

  it('edits made while a save was under way are saved onto its answer without undoing what others stored', async () => {
    const core = new MergingCore(createDefaultSettings('en'));
    const a = client(core);
    const b = client(core);
    const loaded = await a.loadSettings();
    await b.loadSettings();
    // B stores another member before A's save reaches the core; while A's save is under way, A
    // edits the member it is saving once more.
    await b.saveSettings({ ...b.repairSettings(b.base()), statsRange: 'all' });
    const sent = { ...loaded, providers: [{ id: 'p1' }] };
    const saving = a.saveSettings(sent);
    const edited = { ...sent, providers: [{ id: 'p1' }, { id: 'p2' }] };
    const stored = await saving;
    expect(stored).toMatchObject({ statsRange: 'all', providers: [{ id: 'p1' }] });
    const next = rebaseEdits(stored, sent, edited) as Settings;
    expect(next).toMatchObject({ statsRange: 'all', providers: [{ id: 'p1' }, { id: 'p2' }] });
    await a.saveSettings(next);
    expect(core.stored).toMatchObject({ statsRange: 'all', providers: [{ id: 'p1' }, { id: 'p2' }] });
  });

  it('carries edits onto a stored document member by member', () => {
    const stored = { a: 1, b: { x: 1, y: 2 }, c: [1], d: 'kept', e: 'stored' };
    const sent = { a: 0, b: { x: 0, y: 0 }, c: [0], e: 'sent' };
    const edited = { a: 0, b: { x: 0, y: 5, z: 1 }, c: [0, 9] };
    expect(rebaseEdits(stored, sent, edited)).toEqual({ a: 1, b: { x: 1, y: 5, z: 1 }, c: [0, 9], d: 'kept' });
    expect(rebaseEdits(stored, sent, sent)).toBe(stored);
  });

  it('a refused save or a read the window does not follow leaves the base', async () => {
    const core = new MergingCore(createDefaultSettings('en'));
    const c = client(core);
    const loaded = await c.loadSettings();
    core.stored = { ...(core.stored as object), statsRange: 'all' };
    const before = c.base();
    expect(await c.followStoredSettings(() => false)).toBeNull();
    expect(c.base()).toBe(before);
    // The member changed meanwhile elsewhere and here: refused, reported, base kept.
    await expect(c.saveSettings({ ...loaded, statsRange: '30d' })).rejects.toBe('Die Einstellungen wurden inzwischen geändert.');
    expect(c.base()).toBe(before);
    expect(core.logs).toEqual(['settings.json save failed: Die Einstellungen wurden inzwischen geändert.']);
  });

  it('the stored document is read again after the saves queued before it', async () => {
    const core = new MergingCore(createDefaultSettings('en'));
    const c = client(core);
    const loaded = await c.loadSettings();
    const saving = c.saveSettings({ ...loaded, statsRange: '30d' });
    const followed = c.followStoredSettings(() => true);
    await saving;
    expect((await followed)?.statsRange).toBe('30d');
    expect(c.base()).toBe(core.stored);
    core.stored = [1];
    expect(await c.followStoredSettings(() => true)).toBeNull();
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
