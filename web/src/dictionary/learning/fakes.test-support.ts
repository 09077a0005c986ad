// Test doubles of the learning rounds: a scripted core that answers the learning commands as the
// core does (and records every call), a scripted chat stream and the route dependencies.

import { vi } from 'vitest';
import type { ChatRouteDeps, ChatSender } from '../../llm/chatRoute';
import { presets } from '../../providers/presetsFixture.test-support';
import type { ModelDeps } from './modelRequest';
import type {
  CollectionPrepared,
  LearningCommands,
  OverviewFinish,
  OverviewStart,
  OverviewValidation,
  PassFinish,
  PassStart,
  PendingWorkItem,
} from './records';
import type { RoundAccount, RoundDeps } from './round';

const encoder = new TextEncoder();

/** A complete streamed reply carrying `text` (an empty text streams no content). */
export function sse(text: string, status = 200): Response {
  const events: string[] = [];
  if (text !== '') events.push(`data: ${JSON.stringify({ choices: [{ delta: { content: text } }] })}\n\n`);
  events.push(`data: ${JSON.stringify({ choices: [{ delta: {}, finish_reason: 'stop' }] })}\n\n`, 'data: [DONE]\n\n');
  const body = new ReadableStream<Uint8Array>({
    start(controller) {
      for (const e of events) controller.enqueue(encoder.encode(e));
      controller.close();
    },
  });
  return new Response(body, { status });
}

/** A reply that never ends until the request is cancelled. */
export function hanging(signal: AbortSignal | null | undefined): Response {
  const body = new ReadableStream<Uint8Array>({
    start(controller) {
      signal?.addEventListener('abort', () => controller.error(signal.reason));
    },
  });
  return new Response(body);
}

export type Answer = string | Response | Error | ((signal: AbortSignal | null | undefined) => Response);

/** A chat peer answering the scripted replies in order (the last one repeats). */
export function chatPeer(answers: Answer[]) {
  const bodies: Record<string, unknown>[] = [];
  const sender = vi.fn<ChatSender>(async (_url, init) => {
    bodies.push(JSON.parse(init.body as string) as Record<string, unknown>);
    const answer = answers[Math.min(bodies.length - 1, answers.length - 1)]!;
    if (answer instanceof Error) throw answer;
    if (typeof answer === 'function') return answer(init.signal);
    return typeof answer === 'string' ? sse(answer) : answer;
  });
  return { sender, bodies };
}

export const BYOK_SETTINGS = {
  modelSource: 'byok',
  byokSlots: { text: { provider: 'p1', model: 'gpt' } },
  providers: [{ id: 'p1', preset: 'openai', baseUrl: 'https://api.openai.com/v1', keyPresent: true }],
};
export const settingsWith = (route: Record<string, unknown> = {}, learningEnabled = true): Record<string, unknown> => ({
  dictionary: { learningEnabled },
  ...route,
});

export function routeDeps(vendor: ChatSender, provider: ChatSender, token: string | null = 'tok'): ChatRouteDeps {
  return {
    presetById: presets.presetById,
    failureSignals: () => presets.presetFailureSignals(),
    vendorBaseUrl: () => 'https://vendor.test/v1/',
    getProviderApiKey: async () => 'sk-1',
    requestModelId: async () => 'unused',
    ensureAccessToken: async () => token,
    fetchVendor: vendor,
    fetchProvider: provider,
  };
}

export function modelDeps(routes: ChatRouteDeps, fresh: string | null = 'fresh'): ModelDeps & { invalidated: number } {
  const deps = {
    routes,
    signals: () => presets.presetFailureSignals(),
    refreshAccessToken: vi.fn(async () => fresh),
    invalidated: 0,
    invalidateAccessToken: () => {
      deps.invalidated++;
    },
  };
  return deps;
}

type Handler<K extends keyof LearningCommands> = (...args: Parameters<LearningCommands[K]>) => Awaited<ReturnType<LearningCommands[K]>> | Promise<Awaited<ReturnType<LearningCommands[K]>>>;

/** A core that answers the learning commands; `on` replaces one command's answer. */
export class ScriptedCore implements LearningCommands {
  readonly calls: [string, unknown[]][] = [];
  pending: PendingWorkItem[][] = [];
  prepared: CollectionPrepared = { queued: 0, skipped: 0, allHistory: false };
  pass: PassStart | null = null;
  overview: OverviewStart | null = null;
  problems: string[][] = [];
  verdicts: OverviewValidation[] = [];
  passFinish: PassFinish = { proposed: 1, learned: 0, filtered: 0, learnedTerms: [], updatedDictations: [] };
  overviewFinish: OverviewFinish = { proposed: 1, filtered: 0, dictations: ['d1'], statusLabel: 'OK', resultKind: 'complete', invalid: 0, deferredContext: 0 };
  reservations = 0;
  budget = 3;
  private readonly overrides = new Map<string, (...args: never[]) => unknown>();

  on<K extends keyof LearningCommands>(name: K, handler: Handler<K>): this {
    this.overrides.set(name, handler as (...args: never[]) => unknown);
    return this;
  }
  named(name: string): unknown[][] {
    return this.calls.filter(([n]) => n === name).map(([, args]) => args);
  }
  names(): string[] {
    return this.calls.map(([n]) => n);
  }
  private async call<T>(name: string, args: unknown[], fallback: () => T): Promise<T> {
    this.calls.push([name, args]);
    const override = this.overrides.get(name);
    return override ? ((await (override as (...a: unknown[]) => unknown)(...args)) as T) : fallback();
  }

  prepareCollection = (allHistory: boolean) => this.call('prepareCollection', [allHistory], () => ({ ...this.prepared, allHistory }));
  learningPending = () => this.call('learningPending', [], () => this.pending.shift() ?? []);
  commitLearning = (id: string, revision: number, observations: unknown[]) =>
    this.call('commitLearning', [id, revision, observations], () => true);
  finishCollection = (at: string, statusJson: string) => this.call('finishCollection', [at, JSON.parse(statusJson)], () => null);
  expireProposals = (now: string) => this.call('expireProposals', [now], () => 0);
  beginPass = (at: string, manual: boolean) => this.call('beginPass', [at, manual], () => this.pass);
  listTerms = (includeArchived: boolean) => this.call('listTerms', [includeArchived], () => [{ term: 'Orvi' }]);
  listRejected = () => this.call('listRejected', [], () => ['nope']);
  listProposals = () => this.call('listProposals', [], () => [{ targetTerm: '', displayTerm: 'Kestin' }]);
  reserveAttempt = (runId: string) =>
    this.call('reserveAttempt', [runId], () => {
      if (this.reservations >= this.budget) return false;
      this.reservations++;
      return true;
    });
  validateReviews = (runId: string, reviews: unknown[]) => this.call('validateReviews', [runId, reviews], () => this.problems.shift() ?? []);
  finishPass = (runId: string, at: string, statusJson: string, success: boolean, reviews: unknown[]) =>
    this.call('finishPass', [runId, at, JSON.parse(statusJson), success, reviews], () => this.passFinish);
  beginOverview = (at: string, language: string) => this.call('beginOverview', [at, language], () => this.overview);
  overviewModelInput = (runId: string) => this.call('overviewModelInput', [runId], () => ({ dictations: [{ ref: 'd1' }] }));
  overviewRound = (runId: string, round: 'first' | 'repair') => this.call('overviewRound', [runId, round], () => null);
  readOverviewEntries = (values: unknown[]) =>
    this.call('readOverviewEntries', [values], () =>
      values.map((v, i) => ({ entryId: `e${i + 1}`, valid: true, entry: { suggestion: v as never }, code: null })),
    );
  validateOverview = (runId: string, entries: unknown[]) =>
    this.call('validateOverview', [runId, entries], () => this.verdicts.shift() ?? { usable: true, planError: '', entries: [] });
  noteSendOutcome = (runId: string, result: string) => this.call('noteSendOutcome', [runId, result], () => null);
  overviewCanRepair = (runId: string) => this.call('overviewCanRepair', [runId], () => true);
  finishOverview = (runId: string, at: string, entries: unknown[] | null, error: string | null) =>
    this.call('finishOverview', [runId, at, entries, error], () => this.overviewFinish);
  logFrontend = (source: string, message: string) => this.call('logFrontend', [source, message], () => null);
}

/** A signed-in account whose subject a test can change. */
export function fakeAccount(subject: string | null = 'user-1') {
  const listeners = new Set<() => void>();
  const account: RoundAccount & { set(next: string | null): void; listeners: Set<() => void> } = {
    init: async () => {},
    subject: () => subject,
    onChanged: (listener) => {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    set(next) {
      subject = next;
      for (const l of [...listeners]) l();
    },
    listeners,
  };
  return account;
}

export function roundDeps(core: LearningCommands, model: ModelDeps, account = fakeAccount()): RoundDeps {
  let t = Date.parse('2026-05-01T10:00:00.000Z');
  return { commands: core, model, account, language: () => 'de', now: () => (t += 1000) };
}
