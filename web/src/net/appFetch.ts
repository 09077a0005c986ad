// The transport of the page's HTTP requests. Inside the app the request goes through the core's
// HTTP client (commands `http_fetch`, `http_fetch_send`, `http_fetch_read_body`,
// `http_fetch_cancel`); the body streams in as the core delivers it. Outside the app it is the
// page's own fetch.

export type InvokeFn = (cmd: string, args: Record<string, unknown>) => Promise<unknown>;

export interface AppFetchInit extends RequestInit {
  maxRedirections?: number;
  connectTimeout?: number;
  proxy?: unknown;
  danger?: unknown;
}

export const CANCELLED_MESSAGE = 'Request cancelled';
const NULL_BODY_STATUSES = new Set([101, 103, 204, 205, 304]);

export function bytesToBase64Url(bytes: Uint8Array): string {
  let binary = '';
  for (let i = 0; i < bytes.length; i += 0x8000) binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(binary).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
}

export function base64UrlToBytes(text: string): Uint8Array {
  const padded = text.replace(/-/g, '+').replace(/_/g, '/') + '='.repeat((4 - (text.length % 4)) % 4);
  const binary = atob(padded);
  const out = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) out[i] = binary.charCodeAt(i);
  return out;
}

interface Head {
  status: number;
  url: string;
  headers: Array<[string, string]>;
}

function cancelledError(): Error {
  return new Error(CANCELLED_MESSAGE);
}

/** A failure of the core's client, as the page reports an unreachable network. */
function networkError(error: unknown): Error {
  const message = typeof error === 'string' ? error : error instanceof Error ? error.message : JSON.stringify(error);
  return message === CANCELLED_MESSAGE ? cancelledError() : new TypeError(message);
}

export function createShellFetch(invoke: InvokeFn) {
  return async function shellFetch(input: RequestInfo | URL, init: AppFetchInit = {}): Promise<Response> {
    const { maxRedirections, connectTimeout, proxy, danger, ...requestInit } = init;
    const signal = requestInit.signal ?? (input instanceof Request ? input.signal : null);
    if (signal?.aborted) throw cancelledError();
    const request = new Request(input, requestInit);
    const bytes = new Uint8Array(await request.arrayBuffer());
    if (signal?.aborted) throw cancelledError();

    const record: Record<string, unknown> = {
      method: request.method,
      url: request.url,
      headers: [...request.headers.entries()],
      body: bytes.length === 0 ? null : bytesToBase64Url(bytes),
    };
    if (maxRedirections !== undefined) record['maxRedirections'] = maxRedirections;
    if (connectTimeout !== undefined) record['connectTimeout'] = connectTimeout;
    if (proxy !== undefined) record['proxy'] = proxy;
    if (danger !== undefined) record['danger'] = danger;

    let id: number;
    try {
      id = (await invoke('http_fetch', { request: record })) as number;
    } catch (error) {
      throw networkError(error);
    }
    const cancelInShell = () => void invoke('http_fetch_cancel', { id }).catch(() => {});
    let ended = false;
    const onAbort = () => {
      if (!ended) cancelInShell();
    };
    signal?.addEventListener('abort', onAbort, { once: true });
    if (signal?.aborted) {
      cancelInShell();
      throw cancelledError();
    }

    let head: Head;
    try {
      head = (await invoke('http_fetch_send', { id })) as Head;
    } catch (error) {
      ended = true;
      signal?.removeEventListener('abort', onAbort);
      throw signal?.aborted ? cancelledError() : networkError(error);
    }
    if (signal?.aborted) {
      cancelInShell();
      throw cancelledError();
    }

    const headers = new Headers();
    for (const [name, value] of head.headers) {
      try {
        headers.append(name, value);
      } catch {
        // A header the page cannot represent is left out.
      }
    }
    let response: Response;
    if (NULL_BODY_STATUSES.has(head.status) || request.method === 'HEAD') {
      ended = true;
      signal?.removeEventListener('abort', onAbort);
      cancelInShell();
      response = new Response(null, { status: head.status, headers });
    } else {
      const body = new ReadableStream<Uint8Array>(
        {
          async pull(controller) {
            if (signal?.aborted) {
              controller.error(signal.reason ?? cancelledError());
              return;
            }
            let chunk: { done: boolean; data?: string };
            try {
              chunk = (await invoke('http_fetch_read_body', { id })) as { done: boolean; data?: string };
            } catch (error) {
              ended = true;
              controller.error(signal?.aborted ? (signal.reason ?? cancelledError()) : networkError(error));
              return;
            }
            if (chunk.done) {
              ended = true;
              signal?.removeEventListener('abort', onAbort);
              controller.close();
              return;
            }
            controller.enqueue(base64UrlToBytes(chunk.data ?? ''));
          },
          cancel() {
            if (!ended) {
              ended = true;
              cancelInShell();
            }
          },
        },
        { highWaterMark: 0 },
      );
      response = new Response(body, { status: head.status, headers });
    }
    Object.defineProperty(response, 'url', { value: head.url });
    return response;
  };
}
