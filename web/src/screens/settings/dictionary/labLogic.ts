// What the dictionary lab shows, computed from the core's listings and schedule without a DOM:
// the running action from the stored state, changed words, the observed and candidate cards,
// evidence groups, the summaries and reports and their labels, in German and English.

import type { DictStateTimes, LastOverview } from '../../../dictionary/learning/records';
import { fill, knownText, text } from '../../../i18n/locale';

export type Lang = 'de' | 'en';
export type RunAction = 'daily' | 'history' | 'force' | 'overview';

const num = (v: unknown): number => (typeof v === 'number' && Number.isFinite(v) ? v : 0);
const isRecord = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);

/** A stored JSON text as an object; unreadable or absent is null. */
export function readJson(text: unknown): Record<string, unknown> | null {
  if (typeof text !== 'string' || text === '') return null;
  try {
    const value = JSON.parse(text) as unknown;
    return isRecord(value) ? value : null;
  } catch {
    return null;
  }
}

const timeOf = (v: unknown): number => (typeof v === 'string' ? Date.parse(v) : NaN);
const atOrAfter = (v: unknown, start: number): boolean => {
  const t = timeOf(v);
  return !Number.isNaN(t) && t >= start;
};

/** The running action the stored state shows, and whether a user's started action has ended. */
export function runningAction(times: DictStateTimes | null, started: { action: RunAction; at: number } | null): { action: RunAction | null; ended: boolean } {
  const collection = readJson(times?.lastCollection);
  const outcome = readJson(times?.lastOutcome);
  const overview = times?.lastOverview ?? null;
  const collectionRunning = collection?.['status'] === 'running';
  const outcomeRunning = outcome?.['status'] === 'running';
  const overviewRunning = overview?.status === 'running';
  let ended = false;
  if (started !== null) {
    const collectionEndedAfter = !collectionRunning && atOrAfter(collection?.['at'] ?? times?.lastCollectedAt, started.at);
    const collectionFailedAfter = collectionEndedAfter && collection?.['status'] === 'failed';
    if (started.action === 'daily' || started.action === 'history') ended = atOrAfter(times?.lastCollectedAt, started.at) && !collectionRunning;
    else if (started.action === 'force')
      ended =
        (atOrAfter(times?.lastAttemptAt, started.at) && !outcomeRunning) ||
        (collectionEndedAfter && ((collection?.['reviewRequested'] === true && collection?.['reviewSkipped'] === true) || collectionFailedAfter));
    else ended = (atOrAfter(overview?.at, started.at) && !overviewRunning) || collectionFailedAfter;
  }
  let action: RunAction | null = null;
  if (overviewRunning) action = 'overview';
  else if (outcomeRunning) action = 'force';
  else if (collectionRunning) action = collection?.['allHistory'] === true ? 'history' : 'daily';
  else if (started !== null && !ended) action = started.action;
  return { action, ended };
}

/** The changed words of a before/after pair; an empty span is "∅". */
export function changedWords(before: string, after: string): { before: string; after: string } {
  let start = 0;
  while (start < before.length && start < after.length && before[start] === after[start]) start++;
  let endB = before.length;
  let endA = after.length;
  while (endB > start && endA > start && before[endB - 1] === after[endA - 1]) {
    endB--;
    endA--;
  }
  const widen = (text: string, from: number, to: number): string => {
    let s = from;
    let e = to;
    // A span that starts or ends at white space already sits on a word boundary there.
    while (s < e && /\s/.test(text[s]!)) s++;
    while (e > s && /\s/.test(text[e - 1]!)) e--;
    if (s === e) return '∅';
    while (s > 0 && !/\s/.test(text[s - 1]!)) s--;
    while (e < text.length && !/\s/.test(text[e]!)) e++;
    const span = text.slice(s, e).trim();
    return span === '' ? '∅' : span;
  };
  if (start === endB && start === endA) return { before: '∅', after: '∅' };
  return { before: start === endB ? '∅' : widen(before, start, endB), after: start === endA ? '∅' : widen(after, start, endA) };
}

export interface ObservedItem {
  dictationId: string;
  revision: number;
  title?: string | null;
  pendingSince?: string | null;
  reviewing?: boolean;
  retryRequired?: boolean;
  exhausted?: boolean;
  observations?: { id: string; source: string; before: string; after: string; instruction?: string | null }[];
}

export function observedHeader(observed: readonly ObservedItem[], lang: Lang): string {
  let waiting = 0;
  let resting = 0;
  for (const item of observed) {
    const n = item.observations?.length ?? 0;
    if (item.exhausted === true) resting += n;
    else waiting += n;
  }
  const head =
    waiting === 1
      ? fill(text('dictionaryLabObservationWaitingForAI', lang), 'count', waiting)
      : fill(text('dictionaryLabObservationsWaitingForAI', lang), 'count', waiting);
  return resting > 0 ? `${head}${fill(text('dictionaryLabResting', lang), 'count', resting)}` : head;
}

export function observationBadge(item: ObservedItem, lang: Lang): { text: string; style: 'proposed' | 'cooldown' | 'watching' } {
  if (item.reviewing === true) return { text: text('dictionaryLabBeingReviewed', lang), style: 'proposed' };
  if (item.exhausted === true) return { text: text('dictionaryLabRestingRequestLimitReached', lang), style: 'cooldown' };
  if (item.retryRequired === true) return { text: text('dictionaryLabRetryNeeded', lang), style: 'cooldown' };
  return { text: text('dictionaryLabObserved', lang), style: 'watching' };
}

/** The text of a code under a prefix of the lab's table ("<prefix><code>"), or null for a code it has no text for. */
const labText = (prefix: string, code: string | null | undefined, lang: Lang): string | null =>
  code === null || code === undefined ? null : knownText(`${prefix}${code}`, lang);

// The core's messages of a rejected review and the keys of their texts.
const CORE_MESSAGE_KEYS: Readonly<Record<string, string>> = {
  'Dictionary changes do not reconstruct the observed result.': 'dictionaryLabCheckNoSingleWord',
  'Style changes cannot enter the dictionary.': 'dictionaryLabCheckStyleEdit',
  'Spelling replacement is too large.': 'dictionaryLabCheckReplacementTooLong',
  'Spelling source must be a complete word span.': 'dictionaryLabCheckWordBoundary',
  'Spelling replacement must be a complete word span.': 'dictionaryLabCheckWordBoundary',
  'Uncertain observations cannot contain changes.': 'dictionaryLabCheckAmbiguous',
  'Invalid dictionary review result.': 'dictionaryLabCheckInvalidFormat',
};

export function reasonLabel(reason: string | null | undefined, lang: Lang): string {
  if (reason === null || reason === undefined) return '';
  if (reason.startsWith('invalid_review: ')) {
    const rest = reason.slice('invalid_review: '.length).trim();
    const key = Object.hasOwn(CORE_MESSAGE_KEYS, rest) ? CORE_MESSAGE_KEYS[rest] : undefined;
    return key !== undefined ? text(key, lang) : fill(text('dictionaryLabNotVerifiableReason', lang), 'rest', rest);
  }
  return labText('dictionaryLabReason_', reason, lang) ?? reason;
}
export const stateLabel = (state: string, lang: Lang): string => labText('dictionaryLabState_', state, lang) ?? state;
export const signalLabel = (signal: string, lang: Lang): string => labText('dictionaryLabSignal_', signal, lang) ?? signal;
export const versionSourceLabel = (source: string | null | undefined, lang: Lang): string =>
  source === null || source === undefined || source === ''
    ? text('dictionaryLabVersionOriginNotRecorded', lang)
    : (labText('dictionaryLabVersionSource_', source, lang) ?? source);

export interface CandidateHit {
  signal: string;
  evidenceJson?: string | null;
  dictationId: string;
  title?: string | null;
  dictationExists?: boolean;
  createdAt?: string | null;
}
export interface LabCandidate {
  termKey: string;
  displayTerm: string;
  targetTerm?: string | null;
  targetSource?: string | null;
  targetOrigin?: string | null;
  variants?: ({ text?: string; variant?: string } | string)[];
  state: string;
  correctionCount?: number;
  dictationCount?: number;
  reason?: string | null;
  reviewedAt?: string | null;
  proposedAt?: string | null;
  hits?: CandidateHit[];
}

const normal = (s: string): string => s.normalize('NFC').trim().toLowerCase();
const variantText = (v: { text?: string; variant?: string } | string): string => (typeof v === 'string' ? v : (v.text ?? v.variant ?? ''));

export interface CandidateCard {
  key: string;
  term: string;
  variants: string[];
  state: string;
  stateLabel: string;
  target: string | null;
  originLabel: string;
  observed: string | null;
  confirmations: string;
  checkedAt: string | null;
  signals: string;
  reason: string;
}

const STATE_ORDER = ['proposed', 'watching', 'accepted', 'cooldown', 'rejected'];

export function candidateCards(candidates: readonly LabCandidate[], lang: Lang): CandidateCard[] {
  const cards = candidates.map((c) => {
    const target = (c.targetTerm ?? '').trim();
    const term = target !== '' ? target : c.displayTerm;
    const skip = new Set([normal(c.displayTerm), normal(target)]);
    const variants = (c.variants ?? []).map(variantText).filter((v) => v !== '' && !skip.has(normal(v)));
    const origin = c.targetSource === 'overview' && c.targetOrigin ? c.targetOrigin : 'other';
    const corrections = num(c.correctionCount);
    const dictations = num(c.dictationCount);
    let confirmations =
      corrections === 1
        ? fill(text('dictionaryLabIndependentConfirmation', lang), 'count', corrections)
        : fill(text('dictionaryLabIndependentConfirmations', lang), 'count', corrections);
    if (dictations !== corrections) {
      confirmations +=
        dictations === 1
          ? fill(text('dictionaryLabDictationWithObservation', lang), 'count', dictations)
          : fill(text('dictionaryLabDictationsWithObservation', lang), 'count', dictations);
    }
    const signals = [...new Set((c.hits ?? []).map((h) => h.signal))].map((s) => signalLabel(s, lang)).join(' · ');
    return {
      key: c.termKey,
      term,
      variants,
      state: c.state,
      stateLabel: stateLabel(c.state, lang),
      target: target !== '' ? target : null,
      originLabel: labText('dictionaryLabTargetOrigin_', origin, lang) ?? text('dictionaryLabTargetOrigin_other', lang),
      observed: target !== '' && normal(c.displayTerm) !== normal(target) ? c.displayTerm : null,
      confirmations,
      checkedAt: c.reviewedAt ?? c.proposedAt ?? null,
      signals,
      reason: reasonLabel(c.reason, lang),
      corrections,
    };
  });
  const rank = (s: string) => {
    const i = STATE_ORDER.indexOf(s);
    return i < 0 ? STATE_ORDER.length : i;
  };
  cards.sort((a, b) => rank(a.state) - rank(b.state) || b.corrections - a.corrections || a.term.localeCompare(b.term));
  return cards.map(({ corrections: _unused, ...card }) => card);
}

export interface EvidenceItem {
  variant: string;
  versionId: string;
  revision: string;
  versionSource: string | null;
  quote: string;
}
export interface EvidenceGroup {
  dictationId: string;
  title: string;
  exists: boolean;
  readable: boolean;
  items: EvidenceItem[];
}

/** The overview hits of a candidate, grouped by dictation in order of first occurrence. */
export function evidenceGroups(hits: readonly CandidateHit[]): EvidenceGroup[] {
  const groups = new Map<string, EvidenceGroup>();
  for (const hit of hits) {
    if (hit.signal !== 'overview' || typeof hit.evidenceJson !== 'string') continue;
    let group = groups.get(hit.dictationId);
    if (group === undefined) {
      group = { dictationId: hit.dictationId, title: hit.title ?? '', exists: hit.dictationExists !== false, readable: true, items: [] };
      groups.set(hit.dictationId, group);
    }
    if (hit.dictationExists === false) group.exists = false;
    let value: unknown;
    try {
      value = JSON.parse(hit.evidenceJson);
    } catch {
      group.readable = group.items.length > 0;
      continue;
    }
    const list = Array.isArray(value) ? value : [value];
    for (const item of list) {
      if (!isRecord(item) || typeof item['quote'] !== 'string') continue;
      const text = (k: string) => (typeof item[k] === 'string' ? (item[k] as string) : '');
      group.items.push({
        variant: text('variant'),
        versionId: text('versionId'),
        revision: text('revision'),
        versionSource: typeof item['versionSource'] === 'string' ? item['versionSource'] : null,
        quote: item['quote'],
      });
    }
  }
  for (const group of groups.values()) if (group.items.length === 0) group.readable = false;
  return [...groups.values()];
}

/** Seconds since a time: "vor 59 s", "vor 1 min 1 s", else the absolute time. */
export function relativeTime(at: string | null | undefined, now: number, lang: Lang): string {
  const t = timeOf(at);
  if (Number.isNaN(t)) return text('dictionaryLabNotYet', lang);
  const seconds = Math.max(0, Math.floor((now - t) / 1000));
  if (seconds < 60) return fill(text('dictionaryLabSecondsAgo', lang), 'seconds', seconds);
  if (seconds < 3600) return fill(fill(text('dictionaryLabMinutesAgo', lang), 'seconds', seconds % 60), 'minutes', Math.floor(seconds / 60));
  return absoluteTime(at as string, lang);
}
export const absoluteTime = (at: string, lang: Lang): string =>
  new Intl.DateTimeFormat(lang === 'de' ? 'de-DE' : 'en-US', { dateStyle: 'short', timeStyle: 'medium' }).format(new Date(at));

export function collectionSummary(json: unknown, lang: Lang): string {
  if (typeof json === 'string' && json !== '' && readJson(json) === null) return json;
  const c = readJson(json);
  if (c === null) return text('dictionaryLabNoTextAnalysisYet', lang);
  if (c['reviewRequested'] === true && c['reviewSkipped'] === true) return text('dictionaryLabNoNewTextChanges', lang);
  if (c['status'] === 'failed') {
    const error = typeof c['error'] === 'string' && c['error'] !== '' ? c['error'] : null;
    return error ? fill(text('dictionaryLabTextAnalysisFailedWith', lang), 'error', error) : text('dictionaryLabTextAnalysisFailed', lang);
  }
  const running = c['status'] === 'running';
  const dictations = num(c['dictations']);
  const stored = num(c['stored']);
  const parts = [
    c['allHistory'] === true ? text('dictionaryLabWholeHistory', lang) : text('dictionaryLabNewTexts', lang),
    running ? text('dictionaryLabRunning', lang) : 'OK',
  ];
  if (running) parts.push(`${dictations}/${num(c['queued'])}`);
  parts.push(dictations === 1 ? fill(text('dictionaryLabText', lang), 'count', dictations) : fill(text('dictionaryLabTexts', lang), 'count', dictations));
  parts.push(
    stored === 1 ? fill(text('dictionaryLabTextPairCollected', lang), 'count', stored) : fill(text('dictionaryLabTextPairsCollected', lang), 'count', stored),
  );
  if (num(c['rejected']) > 0) parts.push(fill(text('dictionaryLabExceedTheLimit', lang), 'rejected', num(c['rejected'])));
  if (num(c['skipped']) > 0) parts.push(fill(text('dictionaryLabSkippedEditingEmptyOr', lang), 'skipped', num(c['skipped'])));
  return parts.join(' · ');
}

export function reviewSummary(json: unknown, lang: Lang): string {
  if (typeof json === 'string' && json !== '' && readJson(json) === null) return json;
  const o = readJson(json);
  if (o === null) return text('dictionaryLabNoResultStored', lang);
  if (o['status'] === 'running') return text('dictionaryLabRunning', lang);
  if (o['status'] === 'failed') {
    const error = typeof o['modelError'] === 'string' && o['modelError'] !== '' ? o['modelError'] : null;
    return error ? fill(text('dictionaryLabFailedWith', lang), 'error', error) : text('dictionaryLabFailed', lang);
  }
  if (o['status'] === 'idle') return text('dictionaryLabNoAIReviewYet', lang);
  const parts: string[] = [];
  if (typeof o['evaluated'] === 'number') parts.push(fill(text('dictionaryLabReviewed', lang), 'count', o['evaluated']));
  if (typeof o['proposed'] === 'number')
    parts.push(o['proposed'] === 1 ? text('dictionaryLabOneSuggestion', lang) : fill(text('dictionaryLabSuggestions', lang), 'count', o['proposed']));
  if (typeof o['learned'] === 'number') parts.push(fill(text('dictionaryLabLearned', lang), 'count', o['learned']));
  if (num(o['filtered']) > 0) parts.push(fill(text('dictionaryLabFiltered', lang), 'filtered', num(o['filtered'])));
  if (num(o['unverifiable']) > 0) parts.push(fill(text('dictionaryLabNotVerifiableCount', lang), 'unverifiable', num(o['unverifiable'])));
  return parts.length > 0 ? parts.join(' · ') : text('dictionaryLabCompleted', lang);
}

export interface PostReadStatus {
  status?: string;
  reason?: string;
  at?: string;
}

/** The newer of the live post-read event and the stored status (the event wins on a tie). */
export function currentPostRead(live: PostReadStatus | null, stored: unknown): PostReadStatus | null {
  const kept = readJson(stored) as PostReadStatus | null;
  if (live === null) return kept;
  if (kept === null) return live;
  const a = timeOf(live.at);
  const b = timeOf(kept.at);
  if (!Number.isNaN(b) && (Number.isNaN(a) || a < b)) return kept;
  return live;
}

export function postReadLabel(status: PostReadStatus | null, lang: Lang): string {
  if (status === null) return text('dictionaryLabNoFieldAccessRecorded', lang);
  const byReason = labText('dictionaryLabPostRead_', status.reason, lang);
  if (byReason !== null) return byReason;
  const byStatus = labText('dictionaryLabPostRead_', status.status, lang);
  if (byStatus !== null) return status.reason ? `${byStatus} (${status.reason})` : byStatus;
  return [status.status, status.reason].filter((p) => typeof p === 'string' && p !== '').join(': ');
}

export const resultKindLabel = (kind: string | null | undefined, lang: Lang): string => {
  if (kind === 'aborted') return text('dictionaryLabResultAborted', lang);
  if (kind === 'failed') return text('dictionaryLabResultFailed', lang);
  if (kind === 'running') return text('dictionaryLabResultRunning', lang);
  return kind ?? '';
};

export function overviewHeading(last: LastOverview | null | undefined, lang: Lang): string {
  const head = text('dictionaryLabOverviewHead', lang);
  if (!last) return head + text('dictionaryLabNotRunYet', lang);
  if (last.status === 'running') return head + text('dictionaryLabReviewing', lang);
  if (last.status === 'aborted' || last.resultKind === 'aborted') return head + text('dictionaryLabAborted', lang);
  if (last.status === 'failed' || last.resultKind === 'failed') return head + text('dictionaryLabFailed', lang);
  const n = Array.isArray(last.dictations) ? last.dictations.length : 0;
  return head + fill(fill(text('dictionaryLabDictationsSuggestionsStored', lang), 'proposed', num(last.proposed)), 'count', n);
}

export function overviewCounters(last: LastOverview, lang: Lang): string {
  const counts = {
    known: last.known,
    invalid: last.invalid,
    deferredContext: last.deferredContext,
    deferred: last.deferred,
    oversized: last.oversized,
    exhausted: last.exhausted,
    contextOmitted: last.contextOmitted,
    filtered: last.filtered,
  };
  return Object.entries(counts).reduce((line, [name, value]) => fill(line, name, num(value)), text('dictionaryLabAlreadyKnownInvalidDeferred', lang));
}

export function overviewProgressLine(progress: DictStateTimes['overviewProgress'], lang: Lang): string | null {
  if (!Array.isArray(progress) || progress.length === 0) return null;
  const entries = progress.map((p) => {
    const rules = typeof p.rulesVersion === 'string' && p.rulesVersion !== '' ? p.rulesVersion : text('dictionaryLabUnknown', lang);
    const limit = p.limitReached === true ? text('dictionaryLabLimitOfThreeReached', lang) : '';
    return fill(fill(fill(text('dictionaryLabDictationRevisionsWithRules', lang), 'limit', limit), 'rules', rules), 'processed', num(p.processed));
  });
  return (
    text('dictionaryLabExaminedSoFar', lang) + entries.join(' · ') + text('dictionaryLabExaminedOnceDoesNot', lang) + text('dictionaryLabAndALimitNot', lang)
  );
}

export function thresholdLine(times: DictStateTimes, lang: Lang): string {
  const next =
    typeof times.nextReviewAt === 'string' && times.nextReviewAt !== ''
      ? fill(text('dictionaryLabOrAt', lang), 'time', absoluteTime(times.nextReviewAt, lang))
      : '';
  return `${fill(text('dictionaryLabAutoReviewFromObservations', lang), 'count', num(times.reviewThreshold))}${next} · ${fill(text('dictionaryLabAutoLearningFromConfirmations', lang), 'count', num(times.autoLearnThreshold))}`;
}

export function warnings(times: DictStateTimes, actionRunning: boolean, lang: Lang): string[] {
  const out: string[] = [];
  const failed = num(times.failedReviewCount);
  if (failed > 0 && !actionRunning) {
    out.push(
      failed === 1
        ? fill(text('dictionaryLabObservationNeedsARetry', lang), 'count', failed)
        : fill(text('dictionaryLabObservationsNeedARetry', lang), 'count', failed),
    );
  }
  const exhausted = num(times.exhaustedReviewCount);
  const max = num(times.reviewMaxAttempts);
  if (exhausted > 0) {
    out.push(
      exhausted === 1
        ? fill(fill(text('dictionaryLabObservationHasUsedAll', lang), 'max', max), 'count', exhausted)
        : fill(fill(text('dictionaryLabObservationsHaveUsedAll', lang), 'max', max), 'count', exhausted),
    );
  }
  return out;
}

export interface ContinuationPlan {
  runId?: string;
  resultKind?: string;
  at?: string;
  canStart?: boolean;
  blockedReason?: string;
  unchangedWithBudget?: number;
  changed?: number;
  deleted?: number;
  exhausted?: number;
  deferredBySize?: number;
}

export function continuationLines(plan: ContinuationPlan, lang: Lang): string[] {
  const lines = [
    `${plan.runId ?? ''} · ${resultKindLabel(plan.resultKind, lang)} · ${plan.at ?? ''}`,
    fill(text('dictionaryLabUnchangedDictationsCanBe', lang), 'unchangedWithBudget', num(plan.unchangedWithBudget)),
    fill(
      fill(fill(text('dictionaryLabWereChangedDeletedHave', lang), 'exhausted', num(plan.exhausted)), 'deleted', num(plan.deleted)),
      'changed',
      num(plan.changed),
    ),
  ];
  if (num(plan.deferredBySize) > 0) lines.push(fill(text('dictionaryLabDoNotFitThe', lang), 'deferredBySize', num(plan.deferredBySize)));
  lines.push(text('dictionaryLabMoreSuggestionsPossibleNumber', lang), text('dictionaryLabTheRepeatedModelCall', lang));
  if (plan.canStart !== true) lines.push(plan.blockedReason && plan.blockedReason !== '' ? plan.blockedReason : text('dictionaryLabNoReasonRecorded', lang));
  return lines;
}

export const failedRunsLine = (count: number, max: number, lang: Lang): string =>
  count === 1
    ? fill(fill(text('dictionaryLabThisConcernsRunAt', lang), 'max', max), 'count', count)
    : fill(fill(text('dictionaryLabThisConcernsRunsAt', lang), 'max', max), 'count', count);

/** The origin of a loaded dictation as the evidence view names it. */
export function dictationOrigin(record: Record<string, unknown>, lang: Lang): string {
  const recipe = typeof record['recipe_id'] === 'string' ? record['recipe_id'] : '';
  const stages = typeof record['stages_json'] === 'string' ? record['stages_json'] : '';
  if (/"mock"/.test(stages)) return text('dictionaryLabMock', lang);
  if (/local/i.test(recipe)) return 'Offline';
  if (/byok/i.test(recipe)) return text('dictionaryLabOwnProvider', lang);
  return 'Online';
}
