// One learning round of the controller window: collection of pending corrections, expiry of old
// proposals, then a review pass or an overview run with at most two model requests, checked by
// the core and handed back. Failures of the model, of its answers and of the core's checks are
// recorded in the result and by the finish commands; only a failure of that recording escapes.

import { text } from '../../i18n/locale';
import { resolveTextRoute, type ChatPlan, type TextRoute } from '../../llm/chatRoute';
import { requestDictionaryModel, resolveDictionaryPlan, type ModelDeps, type Turn } from './modelRequest';
import {
  OVERVIEW_NOTHING_USABLE,
  OVERVIEW_PROMPT,
  OVERVIEW_SIGN_IN,
  OVERVIEW_TOO_MANY,
  OVERVIEW_UNCHECKED,
  REPAIR_HISTORY_UNITS,
  REPAIR_NO_BUDGET,
  REPAIR_NO_CODES,
  REPAIR_NO_REPORT,
  buildOverviewRepairRequest,
  entriesChecked,
  entriesForValidation,
  entriesFromReadings,
  parseOverviewAnswer,
} from './overview';
import {
  failureText,
  initialResult,
  isoNow,
  type CollectionPrepared,
  type DictReview,
  type LearningCommands,
  type LearningRoundResult,
  type OverviewEntry,
  type OverviewStart,
  type OverviewValidation,
  type RoundMode,
} from './records';
import { AnswerError, REVIEW_PROMPT, buildLearningObservations, buildReviewBatch, parseReviewAnswer, reviewInput, termList } from './review';

export const ACCOUNT_SWITCHED = 'Konto während der Prüfung gewechselt.';
export const LEARNING_OFF = 'Wörterbuch-Lernen ist ausgeschaltet.';
/** Pending lists one collection reads at most (100 dictations each). */
export const MAX_COLLECTION_LISTS = 1000;

export interface RoundAccount {
  init(): Promise<void>;
  /** The signed-in session's subject; null when nobody is signed in. */
  subject(): string | null;
  onChanged(listener: () => void): () => void;
}

export interface RoundDeps {
  commands: LearningCommands;
  model: ModelDeps;
  account: RoundAccount;
  language(): 'de' | 'en';
  now(): number;
}

export interface RoundOptions {
  settings: Record<string, unknown>;
  mode?: RoundMode;
  allHistory?: boolean;
  overviewClaim?: OverviewStart;
  signal?: AbortSignal;
}

const learningEnabled = (settings: Record<string, unknown>): boolean => {
  const group = settings['dictionary'];
  return typeof group === 'object' && group !== null && (group as Record<string, unknown>)['learningEnabled'] === true;
};

const cancelled = (signal: AbortSignal): unknown => signal.reason ?? new DOMException('The operation was aborted.', 'AbortError');

/** The result record as the diagnostics line reports it. */
function diagnosticsLine(result: LearningRoundResult, overview: boolean): string {
  const line: Record<string, unknown> = {
    kind: overview ? 'overview' : 'corrections',
    status: result.status,
    phase: result.phase ?? null,
    dictations: result.dictations,
    stored: result.stored,
    rejected: result.rejected,
    evaluated: result.evaluated,
    filtered: result.filtered,
    proposed: result.proposed,
    learned: result.learned,
    updated: result.updatedDictations.length,
  };
  if (result.unverifiable !== undefined) line['unverifiable'] = result.unverifiable;
  if (overview) {
    line['resultKind'] = result.overviewResultKind ?? null;
    line['invalid'] = result.invalidEntries ?? 0;
    line['deferred'] = result.deferredEntries ?? 0;
    line['repaired'] = result.repaired === true;
  }
  if (result.repairBlocked !== undefined) line['repairBlocked'] = result.repairBlocked;
  if (result.modelError !== undefined) line['error'] = result.modelError.slice(0, 300);
  return `dictionary.learning ${JSON.stringify(line)}`;
}

export async function runLearningRound(options: RoundOptions, deps: RoundDeps): Promise<LearningRoundResult> {
  const { commands } = deps;
  const result = initialResult();
  const now = () => isoNow(deps.now);
  const mode = options.mode;
  const overview = mode === 'overview';
  const caller = options.signal;

  if (!learningEnabled(options.settings)) {
    const claimed = options.overviewClaim?.runId;
    if (overview && typeof claimed === 'string' && claimed !== '') await commands.finishOverview(claimed, now(), null, LEARNING_OFF);
    return result;
  }

  const own = new AbortController();
  const followCaller = () => own.abort(caller ? cancelled(caller) : undefined);
  if (caller?.aborted) followCaller();
  else caller?.addEventListener('abort', followCaller, { once: true });
  let stopAccount: (() => void) | null = null;
  const checkCaller = () => {
    if (caller?.aborted) throw cancelled(caller);
  };

  let prepared: CollectionPrepared | null = null;
  // A handed-in claim holds its run from the start: any failure must finish that run.
  const claimedId = overview ? options.overviewClaim?.runId : undefined;
  let runId: string | null = typeof claimedId === 'string' && claimedId !== '' ? claimedId : null;
  let route: TextRoute | null = null;
  let noted: string | null | undefined;
  const guard = () => {
    if (own.signal.aborted) throw cancelled(own.signal);
    checkCaller();
    if (route?.kind === 'managed' && noted !== undefined && deps.account.subject() !== noted) throw new Error(ACCOUNT_SWITCHED);
  };

  try {
    try {
      result.phase = 'collect';
      if (!overview) {
        prepared = await commands.prepareCollection(options.allHistory === true);
        await collect(prepared, result, commands, checkCaller, now);
        if (prepared.queued > 0 || mode === 'collect' || mode === 'review') {
          await commands.finishCollection(now(), JSON.stringify(collectionStatus(prepared, result, 'complete')));
        }
      }
      result.status = 'complete';
      if (mode === 'collect') return result;

      result.expired = await commands.expireProposals(now());
      checkCaller();

      route = resolveTextRoute(options.settings, deps.model.routes);
      if (mode === undefined && route.kind === 'managed') {
        await deps.account.init();
        if (deps.account.subject() === null) return result;
      }
      if (route.kind === 'unconfigured') throw new Error(text('dictionaryErrorNoModelConfigured'));

      let start: OverviewStart | null;
      let pass: Awaited<ReturnType<LearningCommands['beginPass']>> = null;
      if (overview) start = options.overviewClaim ?? (await commands.beginOverview(now(), deps.language()));
      else {
        pass = await commands.beginPass(now(), mode === 'review');
        start = pass;
      }
      const id = start?.runId;
      if (typeof id !== 'string' || id === '') {
        if (mode === 'review') {
          const skipped = { dictations: result.dictations, stored: result.stored, rejected: result.rejected, status: 'complete', reviewRequested: true, reviewSkipped: true };
          await commands.finishCollection(now(), JSON.stringify(skipped));
        }
        return result;
      }
      runId = id;

      const batch = overview ? null : buildReviewBatch(pass?.work ?? []);
      const size = overview ? (Array.isArray(start?.input?.dictations) ? start.input.dictations.length : 0) : 0;
      result.ripe = overview ? size : (pass?.work ?? []).length;
      result.evaluated = overview ? size : (batch?.observations.length ?? 0);
      result.ran = true;
      result.status = 'running';
      result.phase = 'model';
      checkCaller();

      if (route.kind === 'managed') {
        await deps.account.init();
        noted = deps.account.subject();
        if (overview && noted === null) throw new Error(OVERVIEW_SIGN_IN);
        const subject = noted;
        stopAccount = deps.account.onChanged(() => {
          if (deps.account.subject() !== subject) own.abort(new Error(ACCOUNT_SWITCHED));
        });
      }

      if (overview) {
        const modelInput = start?.modelInput !== undefined && start.modelInput !== null ? start.modelInput : await commands.overviewModelInput(runId);
        const plan = await resolveDictionaryPlan(options.settings, own.signal, deps.model);
        await overviewLoop(runScope(runId, plan, result, deps, own.signal, guard, now), JSON.stringify(modelInput));
      } else {
        const [terms, rejected, proposals] = await Promise.all([commands.listTerms(true), commands.listRejected(), commands.listProposals()]);
        const context = {
          relatedEvidence: pass?.relatedEvidence,
          language: deps.language(),
          dictionary: termList(terms.map((t) => t.term)),
          openSuggestions: termList(proposals.map((p) => (typeof p.targetTerm === 'string' && p.targetTerm !== '' ? p.targetTerm : p.displayTerm))),
          userRejected: termList(rejected),
        };
        const plan = await resolveDictionaryPlan(options.settings, own.signal, deps.model);
        await reviewLoop(runScope(runId, plan, result, deps, own.signal, guard, now), context, batch!);
      }
    } catch (error) {
      result.status = 'failed';
      result.modelError = failureText(error);
      if (overview && runId !== null) {
        const finish = await commands.finishOverview(runId, now(), null, result.modelError);
        if (typeof finish?.resultKind === 'string') result.overviewResultKind = finish.resultKind;
        if (typeof finish?.statusLabel === 'string') result.overviewStatusLabel = finish.statusLabel;
        if (finish?.resultKind === 'aborted') result.status = 'aborted';
      } else if (runId !== null) {
        await commands.finishPass(runId, now(), JSON.stringify(result), false, []);
      } else {
        await commands.finishCollection(now(), JSON.stringify({ ...(prepared ?? {}), ...result, error: result.modelError }));
      }
    }
  } finally {
    stopAccount?.();
    caller?.removeEventListener('abort', followCaller);
  }
  if (result.ran || result.status === 'failed' || result.status === 'aborted') {
    await commands.logFrontend(result.status === 'failed' ? 'error' : 'info', diagnosticsLine(result, overview));
  }
  return result;
}

function collectionStatus(prepared: CollectionPrepared, result: LearningRoundResult, status: 'running' | 'complete') {
  return { ...prepared, dictations: result.dictations, stored: result.stored, rejected: result.rejected, status };
}

/** Commits every pending work item; ends on an empty list or a list with nothing new to commit. */
async function collect(
  prepared: CollectionPrepared,
  result: LearningRoundResult,
  commands: LearningCommands,
  checkCaller: () => void,
  now: () => string,
): Promise<void> {
  const offered = new Map<string, number>();
  for (let lists = 0; lists < MAX_COLLECTION_LISTS; lists++) {
    checkCaller();
    const items = await commands.learningPending();
    if (!Array.isArray(items) || items.length === 0) return;
    let fresh = false;
    for (const item of items) {
      checkCaller();
      const id = item.dictation.id;
      // The core lists an item again when it refused its commit: offered once per revision.
      if (offered.get(id) === item.revision) continue;
      offered.set(id, item.revision);
      fresh = true;
      const { observations, omitted } = buildLearningObservations(item);
      if (await commands.commitLearning(id, item.revision, observations)) {
        result.dictations++;
        result.stored += observations.length;
        result.rejected += omitted;
      }
    }
    await commands.finishCollection(now(), JSON.stringify(collectionStatus(prepared, result, 'running')));
    if (!fresh) return;
  }
}

/** What both loops of a begun run share: its id, the result, the guard and the model request. */
interface RunScope {
  runId: string;
  result: LearningRoundResult;
  commands: LearningCommands;
  guard(): void;
  now(): string;
  /** One model request whose every send is reserved with the core after the guard. */
  ask(systemPrompt: string, userPrompt: string, history: Turn[]): Promise<string | null>;
}

function runScope(runId: string, plan: ChatPlan, result: LearningRoundResult, deps: RoundDeps, signal: AbortSignal, guard: () => void, now: () => string): RunScope {
  const { commands } = deps;
  return {
    runId,
    result,
    commands,
    guard,
    now,
    ask: (systemPrompt, userPrompt, history) =>
      requestDictionaryModel(
        {
          systemPrompt,
          userPrompt,
          history,
          plan,
          signal,
          reserveAttempt: async () => {
            guard();
            return commands.reserveAttempt(runId);
          },
        },
        deps.model,
      ),
  };
}

async function reviewLoop(run: RunScope, context: Parameters<typeof reviewInput>[0], batch: ReturnType<typeof buildReviewBatch>): Promise<void> {
  const { runId, result, commands, guard, now } = run;
  let best: { reviews: DictReview[]; problems: number } | null = null;
  let problem: string | null = null;
  for (let request = 1; request <= 2; request++) {
    guard();
    result.phase = 'model';
    let answer: string | null;
    try {
      answer = await run.ask(REVIEW_PROMPT, reviewInput(context, batch, problem), []);
    } catch (error) {
      if (best === null) throw error;
      guard();
      break;
    }
    guard();
    result.phase = 'parse';
    let reviews: DictReview[];
    try {
      reviews = parseReviewAnswer(answer, batch);
    } catch (error) {
      if (!(error instanceof AnswerError)) throw error;
      if (best !== null) break;
      if (request === 2) throw error;
      problem = error.message;
      continue;
    }
    const problems = await commands.validateReviews(runId, reviews);
    guard();
    const count = Array.isArray(problems) ? problems.length : 0;
    if (best === null || count < best.problems) best = { reviews, problems: count };
    if (count === 0) break;
    problem = problems.join('; ');
  }
  const reviews = best?.reviews ?? [];
  if (best !== null && best.problems > 0) result.unverifiable = best.problems;
  result.phase = 'store';
  guard();
  const finish = await commands.finishPass(runId, now(), JSON.stringify({ ...result, status: 'complete' }), true, reviews);
  result.proposed = finish?.proposed ?? 0;
  result.learned = finish?.learned ?? 0;
  result.filtered = finish?.filtered ?? 0;
  result.learnedTerms = Array.isArray(finish?.learnedTerms) ? finish.learnedTerms : [];
  result.updatedDictations = Array.isArray(finish?.updatedDictations) ? finish.updatedDictations : [];
  result.status = 'complete';
}

async function overviewLoop(run: RunScope, modelInput: string): Promise<void> {
  const { runId, result, commands, guard, now } = run;
  let stored: OverviewEntry[] | null = null;
  let firstFailure: unknown = null;
  let firstAnswer = '';
  let repair: ReturnType<typeof buildOverviewRepairRequest> = null;
  result.repaired = false;
  for (let request = 1; request <= 2; request++) {
    guard();
    result.phase = 'model';
    let answer: string | null = null;
    let failure: unknown = null;
    let verdict: OverviewValidation | null = null;
    let entries: OverviewEntry[] = [];
    try {
      await commands.overviewRound(runId, request === 1 ? 'first' : 'repair');
      const history: Turn[] =
        request === 1
          ? []
          : [
              { role: 'user', content: modelInput },
              { role: 'assistant', content: firstAnswer.slice(0, REPAIR_HISTORY_UNITS) },
            ];
      answer = await run.ask(OVERVIEW_PROMPT, request === 1 ? modelInput : JSON.stringify(repair), history);
      guard();
      result.phase = 'parse';
      const values = parseOverviewAnswer(answer);
      let read;
      try {
        read = entriesFromReadings(await commands.readOverviewEntries(values));
      } catch {
        read = entriesChecked(values);
      }
      entries = entriesForValidation(read);
      verdict = await commands.validateOverview(runId, entries);
      guard();
      await commands.noteSendOutcome(runId, verdict.usable ? 'ok' : 'unusable').catch(() => {});
    } catch (error) {
      failure = error;
      await commands.noteSendOutcome(runId, answer === null ? 'transport_error' : 'unusable').catch(() => {});
    }
    if (request === 1) firstAnswer = answer ?? '';
    if (failure === null && verdict !== null && !verdict.usable) {
      failure = new AnswerError(verdict.planError === 'too_many_entries' ? OVERVIEW_TOO_MANY : OVERVIEW_UNCHECKED);
    }
    if (failure === null) {
      stored = entries;
      if (request === 2) result.repaired = true;
    } else if (firstFailure === null) firstFailure = failure;
    if (failure !== null || verdict === null || request === 2) break;
    if (!(verdict.entries ?? []).some((e) => e.state === 'invalid')) break;
    repair = buildOverviewRepairRequest(verdict);
    if (repair === null) {
      result.repairBlocked = REPAIR_NO_CODES;
      break;
    }
    let canRepair: boolean;
    try {
      canRepair = await commands.overviewCanRepair(runId);
    } catch {
      result.repairBlocked = REPAIR_NO_REPORT;
      break;
    }
    if (canRepair !== true) {
      result.repairBlocked = REPAIR_NO_BUDGET;
      break;
    }
    guard();
  }
  if (stored === null) throw firstFailure ?? new AnswerError(OVERVIEW_NOTHING_USABLE);
  result.phase = 'store';
  guard();
  const finish = await commands.finishOverview(runId, now(), stored, null);
  result.proposed = finish?.proposed ?? 0;
  result.filtered = finish?.filtered ?? 0;
  result.dictations = Array.isArray(finish?.dictations) ? finish.dictations.length : 0;
  result.learned = 0;
  if (typeof finish?.statusLabel === 'string') result.overviewStatusLabel = finish.statusLabel;
  if (typeof finish?.resultKind === 'string') result.overviewResultKind = finish.resultKind;
  result.invalidEntries = finish?.invalid ?? 0;
  result.deferredEntries = finish?.deferredContext ?? 0;
  result.status = finish?.resultKind === 'failed' ? 'failed' : 'complete';
}
