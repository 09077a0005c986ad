// The shell transport against a scripted core: the request record, the streamed body, failures
// as network errors, and cancellation before, during and after the send.
import { describe, expect, it } from 'vitest';
import { base64UrlToBytes, bytesToBase64Url, CANCELLED_MESSAGE, createShellFetch } from './appFetch';

const enc = (s: string) => bytesToBase64Url(new TextEncoder().encode(s));

function core(script: { head?: unknown; chunks?: string[]; sendError?: unknown; hangSend?: boolean; hangRead?: boolean } = {}) {
  const calls: Array<[string, Record<string, unknown>]> = [];
  const chunks = [...(script.chunks ?? [])];
  let releaseSend: (() => void) | null = null;
  const invoke = async (cmd: string, args: Record<string, unknown>): Promise<unknown> => {
    calls.push([cmd, args]);
    switch (cmd) {
      case 'http_fetch':
        return 7;
      case 'http_fetch_send':
        if (script.hangSend) await new Promise<void>((r) => (releaseSend = r));
        if (script.sendError !== undefined) throw script.sendError;
        return script.head ?? { status: 200, url: 'https://a.example/final', headers: [['Content-Type', 'text/plain'], ['X-Multi', 'a'], ['X-Multi', 'b']] };
      case 'http_fetch_read_body': {
        if (script.hangRead) return new Promise(() => {});
        const next = chunks.shift();
        return next === undefined ? { done: true } : { done: false, data: enc(next) };
      }
      default:
        return null;
    }
  };
  return { calls, fetch: createShellFetch(invoke), release: () => releaseSend?.() };
}

describe('shell fetch', () => {
  it('hands method, headers and body to the core and streams the body back', async () => {
    const c = core({ chunks: ['hel', 'lo'] });
    const response = await c.fetch('https://a.example/v1', {
      method: 'POST',
      headers: { Authorization: 'Bearer k' },
      body: '{"a":1}',
      maxRedirections: 0,
      connectTimeout: 3000,
    });
    expect(c.calls[0]).toEqual([
      'http_fetch',
      {
        request: {
          method: 'POST',
          url: 'https://a.example/v1',
          headers: [
            ['authorization', 'Bearer k'],
            ['content-type', 'text/plain;charset=UTF-8'],
          ],
          body: enc('{"a":1}'),
          maxRedirections: 0,
          connectTimeout: 3000,
        },
      },
    ]);
    expect([response.status, response.url, response.headers.get('x-multi')]).toEqual([200, 'https://a.example/final', 'a, b']);
    expect(await response.text()).toBe('hello');
    expect(c.calls.filter(([cmd]) => cmd === 'http_fetch_cancel')).toEqual([]);
  });

  it('reports a failed send as a network error and passes danger on for the core to refuse', async () => {
    const c = core({ sendError: 'error sending request (connect): refused' });
    const failure = await c.fetch('https://a.example', { danger: { acceptInvalidCerts: true } }).catch((e: Error) => e);
    expect(failure).toBeInstanceOf(TypeError);
    expect((failure as Error).message).toBe('error sending request (connect): refused');
    expect((c.calls[0]?.[1]['request'] as Record<string, unknown>)['danger']).toEqual({ acceptInvalidCerts: true });
  });

  it('answers a body-less status without a body and frees the request', async () => {
    const c = core({ head: { status: 204, url: 'https://a.example', headers: [] } });
    const response = await c.fetch('https://a.example');
    expect([response.status, response.body]).toEqual([204, null]);
    expect(c.calls.map(([cmd]) => cmd)).toEqual(['http_fetch', 'http_fetch_send', 'http_fetch_cancel']);
  });

  it('fails with "Request cancelled" when aborted before or while sending, and cancels in the core', async () => {
    const before = new AbortController();
    before.abort();
    const c1 = core();
    await expect(c1.fetch('https://a.example', { signal: before.signal })).rejects.toThrow(CANCELLED_MESSAGE);
    expect(c1.calls).toEqual([]);

    const during = new AbortController();
    const c2 = core({ hangSend: true });
    const pending = c2.fetch('https://a.example', { signal: during.signal }).catch((e: Error) => e.message);
    await new Promise((r) => setTimeout(r, 0));
    during.abort();
    c2.release();
    expect(await pending).toBe(CANCELLED_MESSAGE);
    expect(c2.calls.some(([cmd, args]) => cmd === 'http_fetch_cancel' && args['id'] === 7)).toBe(true);
  });

  it('errors the body on an abort while reading and cancels the request in the core', async () => {
    const reading = new AbortController();
    const c = core({ chunks: ['a'], hangRead: false });
    const response = await c.fetch('https://a.example', { signal: reading.signal });
    const reader = (response.body as ReadableStream<Uint8Array>).getReader();
    expect(new TextDecoder().decode((await reader.read()).value)).toBe('a');
    reading.abort(new DOMException('stop', 'AbortError'));
    await expect(reader.read()).rejects.toMatchObject({ name: 'AbortError' });
    expect(c.calls.some(([cmd]) => cmd === 'http_fetch_cancel')).toBe(true);
  });

  it('round-trips bytes through URL-safe base64', () => {
    const bytes = new Uint8Array(300).map((_, i) => (i * 37) % 256);
    expect(base64UrlToBytes(bytesToBase64Url(bytes))).toEqual(bytes);
    expect(bytesToBase64Url(new Uint8Array([251, 255]))).toBe('-_8');
  });
});
