// The resilient fetch against a scripted transport under fake timers: retries by status and
// failure, retry-after and its cap, the body deadline, caller aborts and the product header.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { TIMEOUT_MESSAGE } from './errors';
import { bearerHeader, resilientFetch, vendorFetch, withProductHeader, type Transport } from './resilientFetch';

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(0);
});
afterEach(() => vi.useRealTimers());

/** A transport answering from a script, one entry per attempt; records when each attempt began. */
function scripted(...answers: Array<(init: RequestInit) => Promise<Response> | Response>) {
  const calls: Array<{ at: number; init: RequestInit }> = [];
  const transport: Transport = async (_input, init = {}) => {
    calls.push({ at: Date.now(), init });
    const answer = answers[calls.length - 1];
    if (answer === undefined) throw new Error('unexpected attempt');
    return answer(init);
  };
  return { transport, calls };
}

const status = (code: number, headers: Record<string, string> = {}) => () => new Response('x', { status: code, headers });

/** Never answers until the attempt's signal aborts, then fails with its reason. */
const hangs = (init: RequestInit) =>
  new Promise<Response>((_resolve, reject) => init.signal?.addEventListener('abort', () => reject(init.signal?.reason)));

describe('resilientFetch', () => {
  it('waits out retry-after on a GET and answers the second 503 as the response', async () => {
    const { transport, calls } = scripted(status(503, { 'retry-after': '1' }), status(503));
    const pending = resilientFetch(transport, 'https://api.example/v1/catalog', { profile: 'metadata' });
    await vi.advanceTimersByTimeAsync(1_000);
    const response = await pending;
    expect(response.status).toBe(503);
    expect(calls.map((c) => c.at)).toEqual([0, 1_000]);
  });

  it('answers a POST at once unless unsafe retries are allowed', async () => {
    const once = scripted(status(503));
    expect((await resilientFetch(once.transport, 'https://a/x', { profile: 'dependency', method: 'post' })).status).toBe(503);
    expect(once.calls).toHaveLength(1);

    const allowed = scripted(status(503), status(200));
    const pending = resilientFetch(allowed.transport, 'https://a/x', { profile: 'metadata', method: 'POST', allowUnsafeRetry: true });
    await vi.advanceTimersByTimeAsync(250);
    expect((await pending).status).toBe(200);
  });

  it('caps a retry-after at the total time and then answers instead of retrying', async () => {
    const { transport, calls } = scripted(status(429, { 'retry-after': '60' }));
    expect((await resilientFetch(transport, 'https://a/x', { profile: 'external' })).status).toBe(429);
    expect(calls).toHaveLength(1);
  });

  it('turns a hung attempt into a TimeoutError and retries it after the back-off', async () => {
    const onAttempt = vi.fn();
    const { transport, calls } = scripted(hangs, status(200));
    const pending = resilientFetch(transport, 'https://a/x', { profile: 'metadata', onAttempt });
    await vi.advanceTimersByTimeAsync(5_250);
    expect((await pending).status).toBe(200);
    expect(calls.map((c) => c.at)).toEqual([0, 5_250]);
    expect(onAttempt.mock.calls).toEqual([
      [1, 'metadata'],
      [2, 'metadata'],
    ]);
  });

  it('fails the body read with a TimeoutError at the total deadline when the body stalls', async () => {
    const stalled = () => new Response(new ReadableStream({ start: (c) => c.enqueue(new Uint8Array([1])) }), { status: 200 });
    const { transport } = scripted(stalled);
    const response = await resilientFetch(transport, 'https://a/x', { profile: 'metadata' });
    const reader = (response.body as ReadableStream<Uint8Array>).getReader();
    expect((await reader.read()).value).toEqual(new Uint8Array([1]));
    const read = reader.read().then(
      () => 'answered',
      (e: Error) => `${e.name}: ${e.message} @${Date.now()}`,
    );
    await vi.advanceTimersByTimeAsync(10_000);
    expect(await read).toBe(`TimeoutError: ${TIMEOUT_MESSAGE} @10000`);
  });

  it('fails with the caller reason when aborted during the back-off and never retries a cancel', async () => {
    const caller = new AbortController();
    const { transport, calls } = scripted(() => Promise.reject(new TypeError('Failed to fetch')));
    const pending = resilientFetch(transport, 'https://a/x', { profile: 'dependency', signal: caller.signal }).catch((e: unknown) => e);
    await vi.advanceTimersByTimeAsync(100);
    caller.abort('user left');
    expect(await pending).toBe('user left');
    expect(calls).toHaveLength(1);

    const aborted = new AbortController();
    const second = scripted((init) => Promise.reject(init.signal?.reason));
    aborted.abort(new DOMException('gone', 'AbortError'));
    const failure = await resilientFetch(second.transport, 'https://a/x', { profile: 'metadata', signal: aborted.signal }).catch(
      (e: DOMException) => e.name,
    );
    expect([failure, second.calls.length]).toEqual(['AbortError', 1]);
  });

  it('does not retry a failure that is not a network failure', async () => {
    const { transport, calls } = scripted(() => Promise.reject(new RangeError('bad')));
    await expect(resilientFetch(transport, 'https://a/x', { profile: 'metadata' })).rejects.toThrow('bad');
    expect(calls).toHaveLength(1);
  });
});

describe('headers', () => {
  it.each<[HeadersInit | undefined, unknown]>([
    [{ 'x-orvi-app': 'other' }, { 'x-orvi-app': 'other' }],
    [{ Accept: 'a' }, { Accept: 'a', 'X-Orvi-App': 'typing' }],
    [[['X-ORVI-APP', 'mine']], [['X-ORVI-APP', 'mine']]],
    [[['Accept', 'a']], [['Accept', 'a'], ['X-Orvi-App', 'typing']]],
  ])('product header on %j', (given, expected) => {
    expect(withProductHeader(given, null)).toEqual(expected);
  });

  it('adds the product header to vendor requests, keeping a Headers object a Headers object', async () => {
    const { transport, calls } = scripted(status(200));
    await vendorFetch(transport, 'https://a/x', { profile: 'metadata', headers: new Headers({ Accept: 'a' }) });
    const sent = calls[0]?.init.headers as Headers;
    expect(sent).toBeInstanceOf(Headers);
    expect([sent.get('x-orvi-app'), sent.get('accept')]).toEqual(['typing', 'a']);
  });

  it('gives a bearer header only for a token that comes in time', async () => {
    expect(await bearerHeader(async () => 'tok')).toEqual({ Authorization: 'Bearer tok' });
    expect(await bearerHeader(async () => null)).toEqual({});
    expect(await bearerHeader(() => Promise.reject(new Error('x')))).toEqual({});
    const late = bearerHeader(() => new Promise((r) => setTimeout(() => r('late'), 6_000)));
    await vi.advanceTimersByTimeAsync(5_000);
    expect(await late).toEqual({});
  });
});
