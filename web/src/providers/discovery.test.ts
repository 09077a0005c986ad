import { describe, expect, it } from 'vitest';
import { createDiscovery, ownKeyTranscriptionReady, readModelList, sortModelIds, type ProviderEntry } from './discovery';
import { presets } from './presetsFixture.test-support';

type Reply = Response | Error;

function setup(keys: Record<string, string | null> = {}) {
  let clock = 0;
  const routes = new Map<string, Reply[]>();
  const sent: Array<{ url: string; headers: Record<string, string>; init: Record<string, unknown> }> = [];
  const discovery = createDiscovery({
    presets: () => presets,
    getProviderApiKey: async (id) => keys[id] ?? null,
    now: () => clock,
    fetch: async (url, init) => {
      sent.push({ url, headers: init.headers as Record<string, string>, init: init as Record<string, unknown> });
      const next = routes.get(url)?.shift();
      if (next === undefined) throw new TypeError(`no route ${url}`);
      if (next instanceof Error) throw next;
      return next;
    },
  });
  const route = (url: string, ...replies: Reply[]) => routes.set(url, [...(routes.get(url) ?? []), ...replies]);
  return { discovery, route, sent, advance: (ms: number) => (clock += ms) };
}

const ok = (body: unknown) => new Response(JSON.stringify(body), { status: 200 });
const status = (code: number) => new Response('{}', { status: code });
const openai: ProviderEntry = { id: 'p1', preset: 'openai', baseUrl: 'https://api.openai.com/v1' };
const openrouter: ProviderEntry = { id: 'p2', preset: 'openrouter', baseUrl: 'https://openrouter.ai/api/v1' };
const ollama: ProviderEntry = { id: 'p3', preset: 'ollama', baseUrl: 'http://localhost:11434/v1' };

describe('model lists', () => {
  it('splits ids into chat and transcription lists', () => {
    const lists = readModelList({
      data: [{ id: 'whisper-1' }, { id: 'gpt-4o-realtime' }, { id: 'text-embedding-3' }, { name: 'voice-x', architecture: { input_modalities: ['AUDIO'] } }, { id: 'nova-stt', type: 'STT' }],
      models: [{ name: ' ', id: 'llama3' }],
    });
    expect(lists.transcription).toEqual(['whisper-1', 'nova-stt']);
    expect(lists.chat).toEqual(['whisper-1', 'gpt-4o-realtime', 'voice-x', 'nova-stt', 'llama3']);
    expect(() => readModelList({ items: [] })).toThrow('unreadable model list');
  });

  it('sorts by version, then date, then natural order descending', () => {
    expect(sortModelIds(['gpt-4o', 'gpt-5', 'model-2024-01-01', 'model-2025-03', 'b2', 'b10', 'gpt-4.1'])).toEqual([
      'gpt-5',
      'gpt-4.1',
      'gpt-4o',
      'model-2025-03',
      'model-2024-01-01',
      'b10',
      'b2',
    ]);
  });
});

describe('discovery', () => {
  it('caches a list for 15 minutes per identity and asks again after the address changes', async () => {
    const env = setup({ p1: 'sk-1' });
    env.route('https://api.openai.com/v1/models', ok({ data: [{ id: 'gpt-4o' }] }), ok({ data: [{ id: 'gpt-5' }] }));
    env.route('https://eu.api.openai.com/v1/models', ok({ data: [{ id: 'gpt-eu' }] }));
    expect((await env.discovery.discoverProviderModels(openai)).chat).toEqual(['gpt-4o']);
    expect((await env.discovery.discoverProviderModels(openai)).chat).toEqual(['gpt-4o']);
    expect(env.sent).toHaveLength(1);
    expect(env.sent[0]?.headers).toEqual({ Accept: 'application/json', Authorization: 'Bearer sk-1' });
    expect(env.sent[0]?.init).toMatchObject({ maxRedirections: 0, connectTimeout: 8000 });
    expect((await env.discovery.discoverProviderModels({ ...openai, baseUrl: 'https://eu.api.openai.com/v1' })).chat).toEqual(['gpt-eu']);
    env.advance(900_001);
    expect((await env.discovery.discoverProviderModels(openai)).chat).toEqual(['gpt-5']);
  });

  it('lists openrouter without a key and merges its transcription list unfiltered', async () => {
    const env = setup();
    env.route('https://openrouter.ai/api/v1/models', ok({ data: [{ id: 'openai/whisper-large' }, { id: 'anthropic/claude-3' }] }));
    env.route('https://openrouter.ai/api/v1/models?output_modalities=transcription', ok({ data: [{ id: 'vendor/listen-2' }, { id: 'x-realtime' }] }));
    const lists = await env.discovery.discoverProviderModels(openrouter);
    expect(lists.transcription.sort()).toEqual(['openai/whisper-large', 'vendor/listen-2']);
    expect(env.sent.every((s) => !('Authorization' in s.headers))).toBe(true);
  });

  it.each([
    [status(302), 'redirect', 302],
    [status(403), 'unauthorized', 403],
    [status(429), 'rate_limited', 429],
    [status(500), 'unreachable', 500],
    [new Response('<html>', { status: 200 }), 'invalid_response', 200],
    [new TypeError('connection refused'), 'unreachable', null],
  ])('a failed answer %# is %s', async (reply, code, httpStatus) => {
    const env = setup({ p1: 'k' });
    env.route('https://api.openai.com/v1/models', reply);
    await expect(env.discovery.discoverProviderModels(openai)).rejects.toMatchObject({ name: 'ProviderModelsError', code, status: httpStatus });
  });

  it('refuses before any request: bad address, missing required key', async () => {
    const env = setup();
    await expect(env.discovery.discoverProviderModels({ ...openai, baseUrl: 'http://example.org/v1' })).rejects.toMatchObject({ code: 'invalid_endpoint' });
    await expect(env.discovery.discoverProviderModels(openai)).rejects.toMatchObject({ code: 'missing_key' });
    expect(env.sent).toHaveLength(0);
  });

  it('does not cache an answer that arrives after an invalidation', async () => {
    const env = setup({ p1: 'k' });
    env.route('https://api.openai.com/v1/models', ok({ data: [{ id: 'old' }] }), ok({ data: [{ id: 'new' }] }));
    const first = env.discovery.discoverProviderModels(openai);
    env.discovery.invalidateProviderModels('p1');
    expect((await first).chat).toEqual(['old']);
    expect((await env.discovery.discoverProviderModels(openai)).chat).toEqual(['new']);
  });
});

describe('key check', () => {
  it.each([
    ['openai valid key', openai, { p1: 'k' }, 'https://api.openai.com/v1/models', status(200), { status: 'ok' }],
    ['openai wrong key', openai, { p1: 'k' }, 'https://api.openai.com/v1/models', status(401), { status: 'failed', code: 'key_invalid', httpStatus: 401 }],
    ['openrouter proves the key', openrouter, { p2: 'k' }, 'https://openrouter.ai/api/v1/key', status(200), { status: 'ok' }],
    ['openrouter refuses the key', openrouter, { p2: 'k' }, 'https://openrouter.ai/api/v1/key', status(401), { status: 'failed', code: 'key_invalid', httpStatus: 401 }],
    ['ollama with a key only reaches', ollama, { p3: 'k' }, 'http://localhost:11434/v1/models', status(200), { status: 'reachable' }],
    ['server error', openai, { p1: 'k' }, 'https://api.openai.com/v1/models', status(418), { status: 'failed', code: 'provider_failed', httpStatus: 418 }],
    ['no answer', openai, { p1: 'k' }, 'https://api.openai.com/v1/models', new TypeError('down'), { status: 'failed', code: 'unreachable', httpStatus: null }],
  ] as const)('%s', async (_name, provider, keys, url, reply, want) => {
    const env = setup(keys);
    env.route(url, reply);
    expect(await env.discovery.checkProvider(provider)).toEqual(want);
    expect(env.sent[0]?.url).toBe(url);
  });

  it('fails openrouter without a key before asking, and ollama discovery sends no key', async () => {
    const env = setup({ p3: 'k' });
    expect(await env.discovery.checkProvider(openrouter)).toEqual({ status: 'failed', code: 'missing_key', httpStatus: null });
    env.route('http://localhost:11434/v1/models', ok({ data: [] }));
    await env.discovery.discoverProviderModels(ollama);
    expect(env.sent.map((s) => s.headers)).toEqual([{ Accept: 'application/json' }]);
  });
});

describe('ownKeyTranscriptionReady', () => {
  const doc = (provider: Record<string, unknown>, model = 'whisper-1') => ({
    providers: [{ id: 'p', enabled: true, ...provider }],
    byokSlots: { transcription: { provider: 'p', model } },
  });
  it.each([
    [doc({ preset: 'openai', baseUrl: 'https://api.openai.com/v1' }), new Map([['p', true]]), true],
    [doc({ preset: 'openai', baseUrl: 'https://api.openai.com/v1' }), new Map(), null],
    [doc({ preset: 'openai', baseUrl: 'https://api.openai.com/v1' }, ' '), new Map([['p', true]]), false],
    [doc({ preset: 'custom', baseUrl: 'http://127.0.0.1:5/v1' }), new Map(), true],
    [doc({ preset: 'fireworks', baseUrl: 'https://api.fireworks.ai/inference/v1' }), new Map([['p', true]]), false],
    [doc({ preset: 'openai', baseUrl: 'https://api.openai.com/v1', enabled: false }), new Map([['p', true]]), false],
  ])('case %#', (settings, keys, want) => expect(ownKeyTranscriptionReady(settings, keys, presets)).toBe(want));
});
