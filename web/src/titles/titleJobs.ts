// The dictation titles of the controller window: after every `transcribe:done` a title job is
// queued; it asks a language model for a heading of one to three words, passes the growing
// answer to the core as a live preview and stores the final title as the dictation's model
// title (or, when the model gives nothing usable, the first five words). One job runs at a
// time, and only while no dictation records or works and no text action is queued or running.

import type { RunPhase } from '../bridge/operations';
import {
  ChatStreamError,
  planChatRequest,
  providerChatBody,
  readChatStream,
  resolveTextRoute,
  sendProviderChatRequest,
  type ChatPlan,
  type ChatRouteDeps,
} from '../llm/chatRoute';
import type { FailureSignals } from '../providers';
import { SENT_TEXT_UNITS, cleanTitle, fallbackTitle, isShortText, shortTitle, titlePreview, titlePrompt, titleWorthy } from './titleText';

export const TITLE_TIMEOUT_MS = 20_000;
export const PREVIEW_SPACING_MS = 60;

export interface TitleRecord {
  summary?: { titleKind?: string } | null;
}

export interface MirroredState {
  phase?: RunPhase;
  queuedAction?: unknown;
  actionJobs?: Record<string, { actionId?: unknown } | null> | null;
}

export interface TitleDeps {
  loadDictation(id: string): Promise<TitleRecord | null>;
  setModelTitle(id: string, title: string): Promise<unknown>;
  ownerIntent(intent: Record<string, unknown>): Promise<unknown>;
  settings(): Record<string, unknown>;
  accountGeneration(): number;
  dictationState(): MirroredState | null;
  routes: ChatRouteDeps;
  signals(): FailureSignals;
  now(): number;
  timeoutMs?: number;
}

interface Prepared {
  detail: Promise<TitleRecord | null>;
  plan: Promise<ChatPlan | null> | null;
}

const isProvisional = (record: TitleRecord | null): boolean => record?.summary?.titleKind === 'provisional';
const dictationText = (settings: Record<string, unknown>, key: string): unknown => {
  const group = settings[key];
  return typeof group === 'object' && group !== null ? group : {};
};
const mockOn = (settings: Record<string, unknown>): boolean => (dictationText(settings, 'lab') as Record<string, unknown>)['mockTranscription'] === true;
const languageOf = (settings: Record<string, unknown>): unknown => (dictationText(settings, 'models') as Record<string, unknown>)['language'];

/** The context a job reuses: the loaded record and, where a model will be asked, its plan. */
export function prepareTitleRequest(id: string, text: string, settings: Record<string, unknown>, deps: TitleDeps): Prepared {
  const detail = deps.loadDictation(id).catch(() => null);
  const prepared: Prepared = { detail, plan: null };
  const trimmed = text.trim();
  if (!titleWorthy(trimmed) || isShortText(trimmed) || mockOn(settings)) return prepared;
  const route = resolveTextRoute(settings, deps.routes);
  if (route.kind === 'unconfigured') return prepared;
  prepared.plan = detail.then((record) => {
    if (!isProvisional(record)) return null;
    return planChatRequest(route, 'title', deps.routes).catch(() => null);
  });
  return prepared;
}

async function store(deps: TitleDeps, id: string, title: string): Promise<boolean> {
  try {
    await deps.setModelTitle(id, title);
    return true;
  } catch {
    return false;
  }
}

/** One title job; answers whether a title was stored. */
export async function generateDictationTitle(
  id: string,
  text: string,
  settings: Record<string, unknown>,
  prepared: Prepared | null,
  deps: TitleDeps,
  onPreview: (preview: string) => void,
): Promise<boolean> {
  const trimmed = text.trim();
  if (!titleWorthy(trimmed)) return false;
  const record = prepared ? await prepared.detail : await deps.loadDictation(id).catch(() => null);
  if (!isProvisional(record)) return false;
  if (isShortText(trimmed)) {
    const title = shortTitle(trimmed);
    return title === null ? false : store(deps, id, title);
  }
  const fallback = fallbackTitle(trimmed);
  if (mockOn(settings)) return fallback === '' ? false : store(deps, id, fallback);

  const route = resolveTextRoute(settings, deps.routes);
  let plan: ChatPlan | null = null;
  if (route.kind !== 'unconfigured') {
    plan = prepared?.plan ? await prepared.plan : null;
    if (plan === null || plan.route.kind !== route.kind) plan = await planChatRequest(route, 'title', deps.routes).catch(() => null);
  }
  if (route.kind === 'managed' && (plan === null || plan.model === null)) return false;

  let title: string | null = null;
  if (plan !== null && plan.url !== null) {
    const controller = new AbortController();
    const timer = setTimeout(() => controller.abort(new DOMException('title timed out', 'TimeoutError')), deps.timeoutMs ?? TITLE_TIMEOUT_MS);
    const system = titlePrompt(languageOf(settings));
    const user = trimmed.slice(0, SENT_TEXT_UNITS);
    let finalTitle: string | null = null;
    const onText = (answer: string) => {
      const preview = titlePreview(answer);
      if (preview !== '') onPreview(preview);
      if (finalTitle === null && answer.includes('\n')) {
        const found = cleanTitle(answer.slice(0, answer.lastIndexOf('\n')));
        if (found !== null) {
          finalTitle = found;
          controller.abort();
        }
      }
    };
    let answer: string | null = null;
    try {
      let response: Response;
      if (route.kind === 'byok') {
        response = await sendProviderChatRequest(plan, providerChatBody(route, deps.routes, system, user), deps.routes, controller.signal);
      } else {
        const body: Record<string, unknown> = { model: plan.model, app_id: 'orvi-typing' };
        if (/^[A-Za-z0-9._-]{1,80}$/.test(id)) body['request_group_id'] = `dictation.${id}`;
        body['stream'] = true;
        body['messages'] = [
          { role: 'system', content: system },
          { role: 'user', content: user },
        ];
        response = await plan.send(plan.url, {
          method: 'POST',
          headers: { 'Content-Type': 'application/json', ...plan.headers },
          body: JSON.stringify(body),
          profile: 'title',
          signal: controller.signal,
        });
      }
      answer = await readChatStream(response, deps.signals(), onText, controller.signal);
    } catch (error) {
      // A failed, cut or cancelled request ends quietly.
      void (error instanceof ChatStreamError);
    } finally {
      clearTimeout(timer);
    }
    title = finalTitle ?? (answer !== null ? cleanTitle(answer) : null);
  }
  if (title !== null) return store(deps, id, title);
  return fallback === '' ? false : store(deps, id, fallback);
}

/** The controller's background queue of title jobs. */
export function createTitleQueue(deps: TitleDeps) {
  const jobs = new Map<string, () => Promise<void>>();
  const inFlight = new Set<string>();
  let running = false;

  const mayRun = (): boolean => {
    const state = deps.dictationState();
    if (state === null || state.phase !== 'ready') return false;
    if (state.queuedAction !== undefined && state.queuedAction !== null) return false;
    return !Object.values(state.actionJobs ?? {}).some((job) => job !== null && job !== undefined && job.actionId !== undefined && job.actionId !== null);
  };

  const poke = (): void => {
    if (running || jobs.size === 0 || !mayRun()) return;
    const [id, job] = jobs.entries().next().value as [string, () => Promise<void>];
    jobs.delete(id);
    running = true;
    job().finally(() => {
      running = false;
      inFlight.delete(id);
      poke();
    });
  };

  const announce = (id: string, text: string): void => {
    if (inFlight.has(id)) return;
    inFlight.add(id);
    const generation = deps.accountGeneration();
    const prepared = prepareTitleRequest(id, text, deps.settings(), deps);
    jobs.set(id, async () => {
      if (deps.accountGeneration() !== generation) return;
      let lastForwarded = -Infinity;
      let chain: Promise<unknown> = Promise.resolve();
      const forward = (preview: string) => {
        const now = deps.now();
        if (now - lastForwarded < PREVIEW_SPACING_MS) return;
        lastForwarded = now;
        chain = chain.then(() => deps.ownerIntent({ kind: 'titleStream', dictationId: id, text: preview }).catch(() => {}));
      };
      try {
        await generateDictationTitle(id, text, deps.settings(), prepared, deps, forward);
      } catch {
        // Nothing of a title job reaches the user.
      }
      await chain;
      await deps.ownerIntent({ kind: 'titleChanged', dictationId: id }).catch(() => {});
    });
    poke();
  };

  return { announce, poke, pending: () => jobs.size, running: () => running };
}
