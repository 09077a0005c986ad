import { describe, expect, it, vi } from 'vitest';
import { ByokRequestError } from '../../llm/chatRoute';
import { BYOK_SETTINGS, chatPeer, hanging, modelDeps, routeDeps, sse } from './fakes.test-support';
import {
  DICTIONARY_REQUEST_LIMIT_MS,
  NO_ATTEMPT,
  REQUEST_CANCELLED,
  REQUEST_TIMED_OUT,
  requestDictionaryModel,
  resolveDictionaryPlan,
  type ModelDeps,
} from './modelRequest';

const unauthorized = () => new Response('{"error":"expired"}', { status: 401 });

async function setup(route: Record<string, unknown>, vendorAnswers: Parameters<typeof chatPeer>[0], options: { token?: string | null; fresh?: string | null } = {}) {
  const vendor = chatPeer(vendorAnswers);
  const provider = chatPeer(vendorAnswers);
  const deps = modelDeps(routeDeps(vendor.sender, provider.sender, options.token === undefined ? 'tok' : options.token), options.fresh === undefined ? 'fresh' : options.fresh);
  const signal = new AbortController().signal;
  const plan = await resolveDictionaryPlan(route, signal, deps);
  const reserve = vi.fn(async () => true);
  const ask = (history: { role: string; content: string }[] = [], reserveAttempt = reserve, s = signal, d: ModelDeps = deps) =>
    requestDictionaryModel({ systemPrompt: 'SYS', userPrompt: '{"u":1}', history, plan, signal: s, reserveAttempt }, d);
  return { vendor, provider, deps, plan, reserve, ask };
}

describe('requestDictionaryModel', () => {
  it('posts the vendor body with the history between system and user message', async () => {
    const s = await setup({}, ['answer']);
    const history = [
      { role: 'user', content: 'first' },
      { role: 'assistant', content: 'reply' },
    ];
    expect(await s.ask(history)).toBe('answer');
    expect(s.reserve).toHaveBeenCalledTimes(1);
    const [url, init] = s.vendor.sender.mock.calls[0]!;
    expect(url).toBe('https://vendor.test/v1/chat/completions');
    expect(init).toMatchObject({ method: 'POST', profile: 'title', headers: { 'Content-Type': 'application/json', Authorization: 'Bearer tok' } });
    const body = s.vendor.bodies[0]!;
    expect(Object.keys(body)).toEqual(['app_id', 'typing_task', 'model', 'stream', 'messages']);
    expect(body).toMatchObject({ app_id: 'orvi-typing', typing_task: 'dictionary', model: 'typing-text', stream: true });
    expect(body['messages']).toEqual([{ role: 'system', content: 'SYS' }, ...history, { role: 'user', content: '{"u":1}' }]);
  });

  it('sends without Authorization when there is no access token', async () => {
    const s = await setup({}, ['ok'], { token: null });
    await s.ask();
    expect(s.vendor.sender.mock.calls[0]![1].headers).toEqual({ 'Content-Type': 'application/json' });
  });

  it('re-sends once after a vendor 401 with a fresh token, reserving again', async () => {
    const s = await setup({}, [unauthorized(), 'second']);
    expect(await s.ask()).toBe('second');
    expect(s.reserve).toHaveBeenCalledTimes(2);
    expect(s.deps.invalidated).toBe(1);
    expect(s.deps.refreshAccessToken).toHaveBeenCalledWith('https://vendor.test/v1/');
    expect(s.vendor.sender.mock.calls[1]![1].headers).toMatchObject({ Authorization: 'Bearer fresh' });
  });

  it('fails with the status after a 401 when no fresh token comes', async () => {
    const s = await setup({}, [unauthorized(), 'never']);
    s.deps.refreshAccessToken = vi.fn(async () => null);
    await expect(s.ask()).rejects.toThrow('http_401');
    expect(s.reserve).toHaveBeenCalledTimes(1);
    expect(s.vendor.sender).toHaveBeenCalledTimes(1);
  });

  it('never re-sends an own-key 401', async () => {
    const s = await setup(BYOK_SETTINGS, [unauthorized(), 'never']);
    await expect(s.ask()).rejects.toBeInstanceOf(ByokRequestError);
    expect(s.provider.sender).toHaveBeenCalledTimes(1);
    expect(s.provider.bodies[0]).toMatchObject({ model: 'gpt', stream: true });
  });

  it('sends nothing when the reservation is refused', async () => {
    const s = await setup({}, ['x']);
    await expect(s.ask([], vi.fn(async () => false))).rejects.toThrow(NO_ATTEMPT);
    expect(s.vendor.sender).not.toHaveBeenCalled();
  });

  it('answers null for an empty complete stream', async () => {
    const s = await setup({}, [sse('')]);
    expect(await s.ask()).toBeNull();
  });

  it('aborts a request still running at the total limit, and one the round cancels', async () => {
    const s = await setup({}, [hanging]);
    let fire: (() => void) | null = null;
    let armed = 0;
    const timers = {
      setTimeout: (fn: () => void, ms: number) => {
        armed = ms;
        fire = fn;
        return 1;
      },
      clearTimeout: () => {},
    };
    const pending = s.ask([], s.reserve, new AbortController().signal, { ...s.deps, timers });
    await vi.waitFor(() => expect(s.vendor.sender).toHaveBeenCalled());
    expect(armed).toBe(DICTIONARY_REQUEST_LIMIT_MS);
    fire!();
    await expect(pending).rejects.toThrow(REQUEST_TIMED_OUT);

    const round = new AbortController();
    const cancelled = s.ask([], s.reserve, round.signal);
    await vi.waitFor(() => expect(s.vendor.sender).toHaveBeenCalledTimes(2));
    round.abort(new Error(REQUEST_CANCELLED));
    await expect(cancelled).rejects.toThrow(REQUEST_CANCELLED);
  });
});

describe('resolveDictionaryPlan', () => {
  it('refuses an unconfigured route with the text for the user', async () => {
    const deps = modelDeps(routeDeps(chatPeer([]).sender, chatPeer([]).sender));
    await expect(resolveDictionaryPlan({ modelSource: 'byok' }, new AbortController().signal, deps)).rejects.toThrow(/Textmodell|text model/);
  });
});
