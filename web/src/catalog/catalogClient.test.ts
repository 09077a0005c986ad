import { describe, expect, it } from 'vitest';
import {
  CATALOG_CACHE_SCHEMA,
  catalogStatusMessage,
  createCatalogClient,
  offersDirectDictation,
  storedCatalogCache,
  TIMEOUT_TEXT,
  type CatalogCacheEntry,
} from './catalogClient';
import { parseCatalog, validateCatalog } from './catalogContract';
import { CATALOG_STORAGE_KEY, createStoredValues } from '../storage/storage';

const doc = (over: Record<string, unknown> = {}) => ({
  version: 3,
  providers: [{ id: 'orvi', name: 'Orvi', kind: 'managed', capabilities: ['chat', 'asr'] }],
  models: [
    { id: 'deep-1', provider: 'orvi', vendor: 'v', name: 'Deep', slot: 'deep' },
    { id: 'quick-off', provider: 'orvi', vendor: 'v', name: 'Q0', slot: 'quick', active: false },
    { id: 'quick-1', provider: 'orvi', vendor: 'v', name: 'Quick', slot: 'quick', reasoning: ['high', 'extreme'] },
    { id: 'turbo', provider: 'orvi', vendor: 'v', name: 'T', slot: 'turbo', kind: 'asr' },
  ],
  system: { status_message: 'All good', prompts: { role: 'x'.repeat(5000), context: '  ' } },
  ...over,
});

const reply = (status: number, body?: unknown, etag?: string) =>
  new Response(body === undefined ? null : JSON.stringify(body), { status, headers: etag ? { etag } : {} });

function setup(cached: unknown = null) {
  const replies: Array<Response | Error | Promise<Response>> = [];
  const sent: Array<{ url: string; headers: Record<string, string> }> = [];
  const written: CatalogCacheEntry[] = [];
  const client = createCatalogClient({
    resilientFetch: async (url, init) => {
      sent.push({ url, headers: init.headers as Record<string, string> });
      const next = replies.shift();
      if (next instanceof Error) throw next;
      if (next === undefined) throw new Error('no reply queued');
      return next;
    },
    cache: { read: async () => cached, write: async (entry) => void written.push(entry) },
    now: () => 42,
  });
  return { client, replies, sent, written };
}

describe('catalogue validation', () => {
  it.each([
    [[], 'catalog: muss ein JSON-Objekt sein'],
    [{ ...doc(), version: 0 }, 'catalog.version: muss eine positive Ganzzahl sein'],
    [{ ...doc(), providers: [] }, 'catalog.providers: muss eine nicht-leere Liste sein'],
    [{ ...doc(), providers: [{ id: 'b', name: 'B', kind: 'byok' }] }, 'catalog.providers[0].base_url: muss ein nicht-leerer String sein'],
    [{ ...doc(), providers: [{ id: 'b', name: 'B', kind: 'managed', capabilities: ['tts'] }] }, 'catalog.providers[0].capabilities: muss eine nicht-leere Liste aus chat und/oder asr sein'],
    [doc({ models: [{ id: 'm', provider: 'p', vendor: 'v', name: 'n', kind: 'tts' }] }), 'catalog.models[0].kind: muss chat oder asr sein'],
    [doc({ models: [{ id: 'm', provider: 'p', vendor: 'v', name: 'n', timeout_ms: 999 }] }), 'catalog.models[0].timeout_ms: muss zwischen 1000 und 300000 liegen'],
    [doc({ transcription: { idempotency: 2 } }), 'catalog.transcription.idempotency: muss Version 1 sein'],
    [doc({ recipes: [{ id: 'r', name: 'R' }] }), 'catalog.recipes[0].slot: muss transcription oder null sein'],
    [
      doc({ recipes: [{ id: 'r', name: 'R', slot: null, description: '', active: true, asr: { primary: 'a' }, cleanup: { model: null, reasoning_effort: null }, prompts: { asr: { source: 'override', prompt_id: null, name: null, version: null, content: null } } }] }),
      'catalog.recipes[0].prompts.asr.content: muss bei Standardbezug oder Übersteuerung einen String tragen',
    ],
  ])('refuses %#', (value, message) => {
    expect(() => validateCatalog(value)).toThrowError(message);
    try {
      validateCatalog(value);
    } catch (error) {
      expect((error as { name: string }).name).toBe('ApiContractError');
      expect((error as { path: string }).path).toBe(message.split(':')[0]);
    }
  });

  it('keeps only known slots, reasoning levels and non-blank prompts cut to 4000 characters', () => {
    const catalog = parseCatalog(doc({ title: { model: '  title-model ' }, web_search: { providers: [{ id: 's', name: 'S' }, { id: 1 }], default: 's' } }));
    expect(catalog.models.map((m) => [m.id, m.slot, m.kind])).toEqual([
      ['deep-1', 'deep', 'chat'],
      ['quick-off', 'quick', 'chat'],
      ['quick-1', 'quick', 'chat'],
      ['turbo', undefined, 'asr'],
    ]);
    expect(catalog.models[2]?.reasoning).toEqual(['high']);
    expect(catalog.system?.prompts).toEqual({ role: 'x'.repeat(4000) });
    expect(catalog.title).toEqual({ model: 'title-model' });
    expect(catalog.search).toEqual({ providers: [{ id: 's', name: 'S' }], default: 's' });
    expect(catalog.web_search).toEqual(catalog.search);
  });
});

describe('catalogue client', () => {
  it('sends the entity tag, answers a 304 with the held catalogue and writes the cache entry', async () => {
    const env = setup();
    env.replies.push(reply(200, doc(), '"v1"'), reply(304));
    const first = await env.client.refreshCatalog(' https://api.example.test/v1// ');
    expect(first?.version).toBe(3);
    expect(env.written).toEqual([
      { baseUrl: 'https://api.example.test/v1', schema: CATALOG_CACHE_SCHEMA, etag: '"v1"', payload: doc(), fetchedAt: 42 },
    ]);
    const second = await env.client.refreshCatalog('https://api.example.test/v1');
    expect(second).toBe(first);
    expect(env.sent.map((s) => s.headers['if-none-match'])).toEqual([undefined, '"v1"']);
    expect(env.sent[0]?.url).toBe('https://api.example.test/v1/catalog');
    expect(env.client.lastCatalogError()).toBe(null);
  });

  it('starts from a matching cache entry and ignores one of another schema', async () => {
    const entry = { baseUrl: 'https://api.example.test/v1/', schema: 14, etag: '"c"', payload: doc(), fetchedAt: 1 };
    const env = setup(entry);
    env.replies.push(reply(304));
    expect((await env.client.refreshCatalog('https://api.example.test/v1'))?.version).toBe(3);
    expect(env.sent[0]?.headers['if-none-match']).toBe('"c"');

    const old = setup({ ...entry, schema: 13 });
    old.replies.push(reply(304));
    expect(await old.client.refreshCatalog('https://api.example.test/v1')).toBe(null);
    expect(old.client.lastCatalogError()).toBe('catalog: 304 without a cached catalog');
  });

  it.each([
    [reply(503), 'HTTP 503'],
    [Object.assign(new Error('late'), { name: 'AbortError' }), TIMEOUT_TEXT],
    [reply(200, { ...doc(), models: 'x' }), 'catalog.models: muss eine nicht-leere Liste sein'],
  ])('keeps the held catalogue on failure %#', async (failure, message) => {
    const env = setup();
    env.replies.push(reply(200, doc()), failure as Response);
    const held = await env.client.refreshCatalog('https://a.test/v1');
    expect(await env.client.refreshCatalog('https://a.test/v1')).toBe(held);
    expect(env.client.lastCatalogError()).toBe(message);
  });

  it('adopts only the newest of two refreshes for different bases, and drops the old base first', async () => {
    const env = setup();
    let releaseFirst: (r: Response) => void = () => {};
    env.replies.push(new Promise<Response>((resolve) => (releaseFirst = resolve)), reply(200, doc({ version: 9 })));
    const seen: Array<number | null> = [];
    env.client.onCatalogChanged((c) => seen.push(c?.version ?? null));
    const a = env.client.refreshCatalog('https://a.test/v1');
    await new Promise((r) => setTimeout(r, 0));
    expect(env.sent).toHaveLength(1);
    const b = env.client.refreshCatalog('https://b.test/v1');
    expect(env.client.refreshCatalog('https://b.test/v1/ ')).toBe(b);
    expect((await b)?.version).toBe(9);
    releaseFirst(reply(200, doc({ version: 1 })));
    expect(await a).toBe(null);
    expect(env.client.getCatalog()?.version).toBe(9);
    expect(seen).toEqual([null, null, 9]);
  });

  it('requestModelId answers the title model, else the first active quick model, refreshing when empty', async () => {
    const env = setup();
    env.replies.push(reply(200, doc()));
    expect(await env.client.requestModelId('https://a.test/v1', 'title')).toBe('quick-1');
    expect(env.sent).toHaveLength(1);
    expect(env.client.catalogModelById('turbo')?.kind).toBe('asr');
    const aborted = new AbortController();
    aborted.abort();
    await expect(env.client.requestModelId('https://a.test/v1', 'quick', aborted.signal)).rejects.toBeDefined();
  });
});

describe('catalogue cache outside the shell', () => {
  /** The page's local storage, surviving a reload. */
  class PageStorage {
    map = new Map<string, string>();
    get length() {
      return this.map.size;
    }
    key = (i: number) => [...this.map.keys()][i] ?? null;
    getItem = (k: string) => this.map.get(k) ?? null;
    setItem = (k: string, v: string) => void this.map.set(k, v);
    removeItem = (k: string) => void this.map.delete(k);
    clear = () => this.map.clear();
  }
  const page = (local: PageStorage | null) => createStoredValues(() => local, () => null);
  function client(stored: ReturnType<typeof page>, replies: Response[], sent: Array<string | undefined>) {
    return createCatalogClient({
      resilientFetch: async (_url, init) => {
        sent.push((init.headers as Record<string, string>)['if-none-match']);
        return replies.shift() as Response;
      },
      cache: storedCatalogCache(stored),
      now: () => 42,
    });
  }

  it('keeps the entry in local storage for the next page, which starts from it', async () => {
    const local = new PageStorage();
    const sent: Array<string | undefined> = [];
    await client(page(local), [reply(200, doc(), '"v7"')], sent).refreshCatalog('https://a.test/v1');
    expect(JSON.parse(local.map.get(CATALOG_STORAGE_KEY) as string)).toEqual({
      baseUrl: 'https://a.test/v1',
      schema: CATALOG_CACHE_SCHEMA,
      etag: '"v7"',
      payload: doc(),
      fetchedAt: 42,
    });

    const reloaded = client(page(local), [reply(304)], sent);
    expect((await reloaded.refreshCatalog('https://a.test/v1'))?.models.map((m) => m.id)).toContain('quick-1');
    expect(sent).toEqual([undefined, '"v7"']);

    page(local).clearLocalAppData();
    expect(local.map.has(CATALOG_STORAGE_KEY)).toBe(false);
  });

  it('ignores an unreadable entry and, without local storage, lasts only for the page', async () => {
    const local = new PageStorage();
    local.map.set(CATALOG_STORAGE_KEY, '{"baseUrl":');
    const sent: Array<string | undefined> = [];
    const first = client(page(local), [reply(304)], sent);
    expect(await first.refreshCatalog('https://a.test/v1')).toBe(null);
    expect(first.lastCatalogError()).toBe('catalog: 304 without a cached catalog');

    const memoryOnly = page(null);
    await client(memoryOnly, [reply(200, doc(), '"m"')], sent).refreshCatalog('https://a.test/v1');
    const samePage = client(memoryOnly, [reply(304)], sent);
    expect((await samePage.refreshCatalog('https://a.test/v1'))?.version).toBe(3);
    const nextPage = client(page(null), [reply(304)], sent);
    expect(await nextPage.refreshCatalog('https://a.test/v1')).toBe(null);
    expect(sent).toEqual([undefined, undefined, '"m"', undefined]);
  });
});

describe('what the typing view reads', () => {
  const direct = (over: Record<string, unknown>) =>
    parseCatalog(doc({ models: [{ id: 'dictation-direct-primary', provider: 'orvi', vendor: 'v', name: 'D', kind: 'asr', ...over }] }));
  it.each([
    [{}, true],
    [{ active: false }, false],
    [{ kind: 'chat' }, false],
  ])('direct dictation with %j: %s', (over, want) => expect(offersDirectDictation(direct(over))).toBe(want));
  it('shows a status message only when it is not blank', () => {
    expect(catalogStatusMessage(parseCatalog(doc()))).toBe('All good');
    expect(catalogStatusMessage(parseCatalog(doc({ system: { status_message: '  ' } })))).toBe(null);
    expect(offersDirectDictation(null)).toBe(false);
  });
});
