import { describe, expect, it, vi } from 'vitest';
import { presets } from '../providers/presetsFixture.test-support';
import {
  ByokRequestError,
  ChatStreamError,
  TextRouteUnconfiguredError,
  keyOfHeaders,
  planChatRequest,
  providerChatBody,
  readChatStream,
  resolveTextRoute,
  sendProviderChatRequest,
  type ChatRouteDeps,
  type ChatSender,
} from './chatRoute';

const signals = presets.presetFailureSignals();

function deps(overrides: Partial<ChatRouteDeps> = {}): ChatRouteDeps {
  return {
    presetById: presets.presetById,
    failureSignals: () => signals,
    vendorBaseUrl: () => 'https://vendor.test/v1/',
    getProviderApiKey: async () => ' sk-secret ',
    requestModelId: async () => 'title-model',
    ensureAccessToken: async () => 'tok',
    fetchVendor: vi.fn<ChatSender>(async () => new Response('')),
    fetchProvider: vi.fn<ChatSender>(async () => new Response('')),
    ...overrides,
  };
}

const byok = (entry: Record<string, unknown>, slot: Record<string, unknown> = {}) => ({
  modelSource: 'byok',
  byokSlots: { text: { provider: 'p1', model: ' gpt ', ...slot } },
  providers: [{ id: 'p1', preset: 'openai', baseUrl: 'https://api.openai.com/v1', keyPresent: true, ...entry }],
});

/** A streamed reply whose bytes arrive in the given pieces. */
function streamed(pieces: (string | Uint8Array)[], status = 200): Response {
  const encoder = new TextEncoder();
  const body = new ReadableStream<Uint8Array>({
    start(controller) {
      for (const piece of pieces) controller.enqueue(typeof piece === 'string' ? encoder.encode(piece) : piece);
      controller.close();
    },
  });
  return new Response(body, { status });
}

const bytesOf = (text: string) => new TextEncoder().encode(text);
const data = (content: string, finish: string | null = null) =>
  `data: ${JSON.stringify({ choices: [{ delta: { content }, finish_reason: finish }] })}\n\n`;

describe('resolveTextRoute', () => {
  it('takes the vendor route unless the source is byok', () => {
    expect(resolveTextRoute({ byokSlots: byok({}).byokSlots }, deps())).toEqual({ kind: 'managed', baseUrl: 'https://vendor.test/v1/' });
    expect(resolveTextRoute({ modelSource: 'orviki' }, deps()).kind).toBe('managed');
  });

  it('checks the own-key entry in order', () => {
    const d = deps();
    expect(resolveTextRoute({ modelSource: 'byok' }, d)).toEqual({ kind: 'unconfigured', reason: 'no_provider' });
    expect(resolveTextRoute({ ...byok({}), providers: [] }, d)).toEqual({ kind: 'unconfigured', reason: 'no_provider' });
    expect(resolveTextRoute(byok({}, { model: '  ' }), d)).toEqual({ kind: 'unconfigured', reason: 'no_model' });
    expect(resolveTextRoute(byok({ enabled: false, baseUrl: 'nope' }), d)).toEqual({ kind: 'unconfigured', reason: 'disabled' });
    expect(resolveTextRoute(byok({ baseUrl: 'http://example.com/v1' }), d)).toEqual({ kind: 'unconfigured', reason: 'invalid_url' });
    expect(resolveTextRoute(byok({ baseUrl: 'https://u:p@example.com/v1' }), d)).toEqual({ kind: 'unconfigured', reason: 'invalid_url' });
    expect(resolveTextRoute(byok({ baseUrl: 'https://example.com/v1?x=1' }), d)).toEqual({ kind: 'unconfigured', reason: 'invalid_url' });
    expect(resolveTextRoute(byok({ baseUrl: 'https://example.com/v1#f' }), d)).toEqual({ kind: 'unconfigured', reason: 'invalid_url' });
    expect(resolveTextRoute(byok({ preset: 'deepgram' }), d)).toEqual({ kind: 'unconfigured', reason: 'no_provider' });
    expect(resolveTextRoute(byok({ keyPresent: false }), d)).toEqual({ kind: 'unconfigured', reason: 'no_key' });
    expect(resolveTextRoute(byok({}), d)).toEqual({
      kind: 'byok', baseUrl: 'https://api.openai.com/v1', model: 'gpt', providerId: 'p1', preset: 'openai', reasoning: 'low',
    });
  });

  it('lets a custom preset on loopback go without a key, not on a public address', () => {
    const d = deps();
    const loop = resolveTextRoute(byok({ preset: 'whatever', baseUrl: 'http://127.0.0.1:8080/v1', keyPresent: false }), d);
    expect(loop).toMatchObject({ kind: 'byok', preset: 'custom' });
    expect(resolveTextRoute(byok({ preset: 'custom', baseUrl: 'https://llm.example.com/v1', keyPresent: false }), d)).toEqual({
      kind: 'unconfigured', reason: 'no_key',
    });
  });

  it('keeps only reasoning levels the preset lists', () => {
    const d = deps();
    expect(resolveTextRoute(byok({}, { reasoning: 'high' }), d)).toMatchObject({ reasoning: 'low' });
    const ollama = resolveTextRoute(byok({ preset: 'ollama', baseUrl: 'http://localhost:11434/v1' }, { reasoning: 'high' }), d);
    expect(ollama).toMatchObject({ reasoning: 'high' });
    const body = providerChatBody(ollama, d, 'sys', 'hi');
    expect(Object.keys(body)).toEqual(['model', 'stream', 'reasoning_effort', 'messages']);
    expect(body['reasoning_effort']).toBe('high');
    const plain = providerChatBody(resolveTextRoute(byok({}, { reasoning: 'high' }), d), d, 'sys', 'hi', [{ role: 'assistant', content: 'a' }]);
    expect(JSON.stringify(plain)).toBe(
      '{"model":"gpt","stream":true,"messages":[{"role":"system","content":"sys"},{"role":"assistant","content":"a"},{"role":"user","content":"hi"}]}',
    );
  });
});

describe('planChatRequest', () => {
  it('builds the own-key URL and header from the preset', async () => {
    const d = deps();
    const route = resolveTextRoute(byok({ baseUrl: 'https://api.openai.com/v1//' }), d);
    const plan = await planChatRequest(route, 'title', d);
    expect(plan.url).toBe('https://api.openai.com/v1/chat/completions');
    expect(plan.headers).toEqual({ Authorization: 'Bearer sk-secret' });
    expect(plan.send).toBe(d.fetchProvider);
    expect(keyOfHeaders(plan.headers)).toBe('sk-secret');
    const keyless = await planChatRequest(route, 'title', deps({ getProviderApiKey: async () => '  ' }));
    expect(keyless.headers).toEqual({});
  });

  it('asks the catalogue for the title model and needs a token for titles', async () => {
    const d = deps();
    const route = resolveTextRoute({}, d);
    const plan = await planChatRequest(route, 'title', d);
    expect(plan).toMatchObject({ model: 'title-model', url: 'https://vendor.test/v1/chat/completions', headers: { Authorization: 'Bearer tok' } });
    expect(plan.send).toBe(d.fetchVendor);
    const noToken = await planChatRequest(route, 'title', d, undefined, null);
    expect(noToken.url).toBeNull();
    await expect(noToken.send('', { profile: 'title' })).rejects.toMatchObject({ name: 'TextRouteUnconfiguredError', reason: 'no_model' });
    const dictionary = await planChatRequest(route, 'dictionary', d, undefined, null);
    expect(dictionary).toMatchObject({ model: 'typing-text', url: 'https://vendor.test/v1/chat/completions', headers: {} });
  });

  it('fails at once for an unconfigured route', async () => {
    const plan = await planChatRequest({ kind: 'unconfigured', reason: 'no_key' }, 'title', deps());
    expect(plan.url).toBeNull();
    const error = await plan.send('', { profile: 'chat' }).catch((e: unknown) => e);
    expect(error).toBeInstanceOf(TextRouteUnconfiguredError);
    expect((error as Error).message).toBe('text_route_unconfigured:no_key');
  });
});

describe('sendProviderChatRequest', () => {
  const plan = async (send: ChatSender) => {
    const d = deps({ fetchProvider: send });
    return { d, plan: await planChatRequest(resolveTextRoute(byok({}), d), 'title', d) };
  };

  it('sends without redirects, with the connect limit and the chat profile', async () => {
    const send = vi.fn<ChatSender>(async () => new Response('ok'));
    const { d, plan: p } = await plan(send);
    const response = await sendProviderChatRequest(p, { a: 1 }, d);
    expect(response.status).toBe(200);
    const [url, init] = send.mock.calls[0]!;
    expect(url).toBe('https://api.openai.com/v1/chat/completions');
    expect(init).toMatchObject({ method: 'POST', body: '{"a":1}', maxRedirections: 0, connectTimeout: 8000, profile: 'chat' });
    expect(init.headers).toEqual({ 'Content-Type': 'application/json', Authorization: 'Bearer sk-secret' });
  });

  it.each([
    [401, '{"error":{"code":"insufficient_quota"}}', 'byok_quota_exhausted'],
    [403, '{"error":{"code":"invalid_api_key"}}', 'byok_key_invalid'],
    [403, '{"error":{"message":"invalid api key"}}', 'provider_failed'],
    [404, '{"error":{"message":"The model gpt was not found"}}', 'byok_model_missing'],
    [404, '<html>nope</html>', 'byok_endpoint_not_found'],
    [413, '', 'audio_too_long'],
    [429, '', 'rate_limited'],
    [500, '', 'provider_failed'],
    [302, '', 'byok_endpoint_invalid'],
  ])('maps status %i to its code', async (status, body, code) => {
    const { d, plan: p } = await plan(async () => new Response(body, { status }));
    const error = await sendProviderChatRequest(p, {}, d).catch((e: unknown) => e);
    expect(error).toBeInstanceOf(ByokRequestError);
    expect(error).toMatchObject({ code, status });
  });

  it('hides the key in details and maps transport failures', async () => {
    const { d, plan: p } = await plan(async () => new Response('{"error":{"message":"bad key sk-secret"}}', { status: 401 }));
    const error = (await sendProviderChatRequest(p, {}, d).catch((e: unknown) => e)) as ByokRequestError;
    expect(error.detail).toContain('[redacted]');
    expect(error.detail).not.toContain('sk-secret');
    const down = await plan(async () => {
      throw new Error('connect refused for sk-secret');
    });
    await expect(sendProviderChatRequest(down.plan, {}, down.d)).rejects.toMatchObject({
      code: 'byok_unreachable', status: null, detail: 'connect refused for [redacted]',
    });
    const moved = await plan(async () => {
      throw new Error('Redirect refused');
    });
    await expect(sendProviderChatRequest(moved.plan, {}, moved.d)).rejects.toMatchObject({ code: 'byok_endpoint_invalid' });
  });

  it('passes a cancellation on unchanged', async () => {
    const abort = new DOMException('stop', 'AbortError');
    const { d, plan: p } = await plan(async () => {
      throw abort;
    });
    await expect(sendProviderChatRequest(p, {}, d)).rejects.toBe(abort);
  });
});

describe('readChatStream', () => {
  it('joins deltas split at any byte and reports the text so far', async () => {
    const whole = `: comment\nevent: x\n${data('Grü')}${data('ße')}data: [DONE]\n\n${data('after')}`;
    const bytes = bytesOf(whole);
    for (let cut = 1; cut < bytes.length; cut += 7) {
      const seen: string[] = [];
      const answer = await readChatStream(streamed([bytes.slice(0, cut), bytes.slice(cut)]), signals, (t) => seen.push(t));
      expect(answer).toBe('Grüße');
      expect(seen).toEqual(['Grü', 'Grüße']);
    }
    const single = [...bytes].map((b) => new Uint8Array([b]));
    expect(await readChatStream(streamed(single), signals)).toBe('Grüße');
  });

  it('applies the endings', async () => {
    expect(await readChatStream(streamed([data(' a ', 'stop')]), signals)).toBe(' a ');
    expect(await readChatStream(streamed([data('a'), 'data: {"choices":[{"delta":{},"finish_reason":"stop"}]}']), signals)).toBe('a');
    await expect(readChatStream(streamed([data('a')]), signals)).rejects.toMatchObject({ code: 'incomplete_response' });
    await expect(readChatStream(streamed([data('a', 'length'), 'data: [DONE]\n']), signals)).rejects.toMatchObject({ code: 'incomplete_response' });
    await expect(readChatStream(streamed([data('a', 'tool_calls'), 'data: [DONE]\n']), signals)).rejects.toMatchObject({ code: 'incomplete_response' });
    await expect(readChatStream(streamed(['data: nope\n']), signals)).rejects.toMatchObject({ code: 'invalid_response' });
    await expect(readChatStream(streamed([data('  '), 'data: [DONE]\n']), signals)).rejects.toMatchObject({ code: 'empty_response' });
    await expect(readChatStream(streamed(['x'], 503), signals)).rejects.toThrow('http_503');
  });

  it('classifies a stream error event', async () => {
    const numeric = (await readChatStream(streamed(['data: {"error":{"code":429,"message":"slow down"}}\n']), signals).catch((e: unknown) => e)) as ChatStreamError;
    expect(numeric).toBeInstanceOf(ChatStreamError);
    expect(numeric.code).toBe('text_action_failed');
    expect(numeric.failure).toEqual({ code: 'rate_limited', retryable: true, status: 429 });
    const textual = (await readChatStream(streamed(['data: {"error":{"code":"insufficient_quota"}}\n']), signals).catch((e: unknown) => e)) as ChatStreamError;
    expect(textual.failure).toMatchObject({ code: 'quota_exhausted', status: null });
    expect(await readChatStream(streamed([`data: {"error":null,"choices":[{"delta":{"content":"ok"},"finish_reason":"stop"}]}\n`]), signals)).toBe('ok');
  });

  it('ends with the signal reason when cancelled mid-stream', async () => {
    const controller = new AbortController();
    const body = new ReadableStream<Uint8Array>({
      start(c) {
        c.enqueue(bytesOf(data('a')));
      },
    });
    const reading = readChatStream(new Response(body), signals, () => controller.abort(new Error('bye')), controller.signal);
    await expect(reading).rejects.toThrow('bye');
  });
});
