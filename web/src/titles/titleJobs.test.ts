import { describe, expect, it, vi } from 'vitest';
import type { ChatRouteDeps, ChatSender } from '../llm/chatRoute';
import { presets } from '../providers/presetsFixture.test-support';
import { createTitleQueue, generateDictationTitle, prepareTitleRequest, type MirroredState, type TitleDeps } from './titleJobs';

const signals = presets.presetFailureSignals();
const encoder = new TextEncoder();
const sse = (content: string) => `data: ${JSON.stringify({ choices: [{ delta: { content } }] })}\n\n`;

/** A reply that streams the pieces, then waits for the request to be cancelled unless `close`. */
function reply(pieces: string[], signal: AbortSignal | null | undefined, close = true): Response {
  const body = new ReadableStream<Uint8Array>({
    start(controller) {
      for (const piece of pieces) controller.enqueue(encoder.encode(piece));
      if (close) controller.close();
      else signal?.addEventListener('abort', () => controller.error(signal.reason));
    },
  });
  return new Response(body);
}

interface Harness {
  deps: TitleDeps;
  stored: [string, string][];
  intents: Record<string, unknown>[];
  vendor: ReturnType<typeof vi.fn<ChatSender>>;
  provider: ReturnType<typeof vi.fn<ChatSender>>;
  state: { current: MirroredState | null };
  clock: { now: number };
}

function harness(
  options: {
    answer?: (signal: AbortSignal | null | undefined) => Response;
    titleKind?: string;
    settings?: Record<string, unknown>;
    model?: string | null;
  } = {},
): Harness {
  const stored: [string, string][] = [];
  const intents: Record<string, unknown>[] = [];
  const answer = options.answer ?? ((signal) => reply([sse('Weekly'), sse(' plan'), 'data: [DONE]\n'], signal));
  const vendor = vi.fn<ChatSender>(async (_url, init) => answer(init.signal));
  const provider = vi.fn<ChatSender>(async (_url, init) => answer(init.signal));
  const routes: ChatRouteDeps = {
    presetById: presets.presetById,
    failureSignals: () => signals,
    vendorBaseUrl: () => 'https://vendor.test/v1',
    getProviderApiKey: async () => 'sk-1',
    requestModelId: async () => (options.model === undefined ? 'title-model' : options.model),
    ensureAccessToken: async () => 'tok',
    fetchVendor: vendor,
    fetchProvider: provider,
  };
  const state = { current: { phase: 'ready', queuedAction: null, actionJobs: {} } as MirroredState | null };
  const clock = { now: 0 };
  const deps: TitleDeps = {
    loadDictation: async () => ({ summary: { titleKind: options.titleKind ?? 'provisional' } }),
    setModelTitle: async (id, title) => {
      stored.push([id, title]);
    },
    ownerIntent: async (intent) => {
      intents.push(intent);
    },
    settings: () => ({ models: { language: 'auto' }, lab: {}, ...options.settings }),
    accountGeneration: () => 1,
    dictationState: () => state.current,
    routes,
    signals: () => signals,
    now: () => clock.now,
  };
  return { deps, stored, intents, vendor, provider, state, clock };
}

const LONG = 'we need to plan the budget review for next week with the whole team';
const run = (h: Harness, text = LONG, id = 'd1') =>
  generateDictationTitle(id, text, h.deps.settings(), prepareTitleRequest(id, text, h.deps.settings(), h.deps), h.deps, () => {});

describe('generateDictationTitle', () => {
  it('sends the vendor body and stores the cleaned title', async () => {
    const h = harness();
    expect(await run(h)).toBe(true);
    expect(h.stored).toEqual([['d1', 'Weekly plan']]);
    const [url, init] = h.vendor.mock.calls[0]!;
    expect(url).toBe('https://vendor.test/v1/chat/completions');
    expect(init.profile).toBe('title');
    expect(init.headers).toEqual({ 'Content-Type': 'application/json', Authorization: 'Bearer tok' });
    const body = JSON.parse(init.body as string) as Record<string, unknown>;
    expect(Object.keys(body)).toEqual(['model', 'app_id', 'request_group_id', 'stream', 'messages']);
    expect(body).toMatchObject({ model: 'title-model', app_id: 'orvi-typing', request_group_id: 'dictation.d1', stream: true });
    const messages = body['messages'] as { role: string; content: string }[];
    expect(messages[0]!.content).toContain('fall back to German.');
    expect(messages[1]).toEqual({ role: 'user', content: LONG });
  });

  it('leaves out the request group of an id with other characters', async () => {
    const h = harness();
    await run(h, LONG, 'd 1');
    expect(JSON.parse(h.vendor.mock.calls[0]![1].body as string)).not.toHaveProperty('request_group_id');
  });

  it('stores a short text as its own title without a request', async () => {
    const h = harness();
    expect(await run(h, 'Call mom now!')).toBe(true);
    expect(h.stored).toEqual([['d1', 'Call mom now']]);
    expect(h.vendor).not.toHaveBeenCalled();
    const none = harness();
    expect(await run(none, '🙂')).toBe(false);
    expect(none.stored).toEqual([]);
  });

  it('stores the first five words with mock transcription on', async () => {
    const h = harness({ settings: { lab: { mockTranscription: true } } });
    await run(h);
    expect(h.stored).toEqual([['d1', 'we need to plan the']]);
    expect(h.vendor).not.toHaveBeenCalled();
  });

  it('leaves a title of the user alone', async () => {
    const h = harness({ titleKind: 'manual' });
    expect(await run(h)).toBe(false);
    expect(h.vendor).not.toHaveBeenCalled();
    expect(h.stored).toEqual([]);
  });

  it('stores the first line at once and cancels the rest', async () => {
    let cancelled = false;
    const h = harness({
      answer: (signal) => {
        signal?.addEventListener('abort', () => (cancelled = true));
        return reply([sse('Budget review\nBecause the')], signal, false);
      },
    });
    expect(await run(h)).toBe(true);
    expect(cancelled).toBe(true);
    expect(h.stored).toEqual([['d1', 'Budget review']]);
  });

  it('falls back on an unusable answer, a failure and the time limit', async () => {
    const eight = harness({ answer: (s) => reply([sse('one two three four five six seven eight'), 'data: [DONE]\n'], s) });
    await run(eight);
    expect(eight.stored).toEqual([['d1', 'we need to plan the']]);
    const failed = harness({ answer: () => new Response('x', { status: 500 }) });
    await run(failed);
    expect(failed.stored).toEqual([['d1', 'we need to plan the']]);
    const slow = harness({ answer: (s) => reply([], s, false) });
    slow.deps.timeoutMs = 30;
    await run(slow);
    expect(slow.stored).toEqual([['d1', 'we need to plan the']]);
  });

  it('stores nothing when the vendor names no title model', async () => {
    const h = harness({ model: null });
    expect(await run(h)).toBe(false);
    expect(h.stored).toEqual([]);
  });

  it('sends an own-key title through the provider request', async () => {
    const h = harness({
      settings: {
        modelSource: 'byok',
        byokSlots: { text: { provider: 'p', model: 'm' } },
        providers: [{ id: 'p', preset: 'openai', baseUrl: 'https://api.openai.com/v1', keyPresent: true }],
        models: { language: 'en-US' },
      },
    });
    await run(h);
    expect(h.vendor).not.toHaveBeenCalled();
    const [url, init] = h.provider.mock.calls[0]!;
    expect(url).toBe('https://api.openai.com/v1/chat/completions');
    expect(init).toMatchObject({ profile: 'chat', maxRedirections: 0, connectTimeout: 8000 });
    const body = JSON.parse(init.body as string) as { model: string; messages: { content: string }[] };
    expect(Object.keys(body)).toEqual(['model', 'stream', 'messages']);
    expect(body.messages[0]!.content).toContain('fall back to English.');
    expect(h.stored).toEqual([['d1', 'Weekly plan']]);
  });
});

const settle = () => new Promise((resolve) => setTimeout(resolve, 20));

describe('createTitleQueue', () => {
  it('runs one job per dictation, after text actions, and ends with titleChanged', async () => {
    const h = harness();
    h.state.current = { phase: 'ready', actionJobs: { d0: { actionId: 'improve' } } };
    const queue = createTitleQueue(h.deps);
    queue.announce('d1', LONG);
    queue.announce('d1', LONG);
    await settle();
    expect(queue.pending()).toBe(1);
    expect(h.vendor).not.toHaveBeenCalled();
    h.state.current = { phase: 'ready', actionJobs: { d0: { actionId: null } } };
    queue.poke();
    await settle();
    expect(queue.pending()).toBe(0);
    expect(h.vendor).toHaveBeenCalledTimes(1);
    expect(h.stored).toEqual([['d1', 'Weekly plan']]);
    expect(h.intents.at(-1)).toEqual({ kind: 'titleChanged', dictationId: 'd1' });
    expect(h.intents.slice(0, -1)).toEqual([{ kind: 'titleStream', dictationId: 'd1', text: 'Weekly' }]);
  });

  it('waits while a dictation records or an action is queued', async () => {
    const h = harness();
    h.state.current = { phase: 'recording' };
    const queue = createTitleQueue(h.deps);
    queue.announce('d1', LONG);
    await settle();
    h.state.current = { phase: 'ready', queuedAction: { actionId: 'shorten' } };
    queue.poke();
    await settle();
    expect(h.vendor).not.toHaveBeenCalled();
    h.state.current = { phase: 'ready' };
    queue.poke();
    await settle();
    expect(h.stored.length).toBe(1);
  });

  it('forwards previews at most every 60 ms, in order', async () => {
    const h = harness();
    let step = 0;
    h.deps.now = () => [0, 10, 70, 100, 200][step++] ?? 1000;
    h.vendor.mockImplementation(async (_u, init) => reply([sse('A'), sse('B'), sse('C'), sse('D'), sse('E'), 'data: [DONE]\n'], init.signal));
    const queue = createTitleQueue(h.deps);
    queue.announce('d1', LONG);
    await settle();
    expect(h.intents.map((i) => i['text'] ?? i['kind'])).toEqual(['A', 'ABC', 'ABCDE', 'titleChanged']);
  });

  it('drops a job when the account changed before it ran', async () => {
    const h = harness();
    let generation = 1;
    h.deps.accountGeneration = () => generation;
    h.state.current = { phase: 'working' };
    const queue = createTitleQueue(h.deps);
    queue.announce('d1', LONG);
    generation = 2;
    h.state.current = { phase: 'ready' };
    queue.poke();
    await settle();
    expect(h.vendor).not.toHaveBeenCalled();
    expect(h.intents).toEqual([]);
  });
});
