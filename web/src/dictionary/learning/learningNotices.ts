// The learning notices of an application window: a failed review, collection or overview (with
// a retry, shown again only when the failure changed) and newly learned terms (with undo).
// Evaluated at start and after every `dictionary-changed`; a newer evaluation supersedes one
// still running. Each load's proposals and state times also go to the window (its dictionary
// plan). (The unreadable-field notice is the window root's, on the post-read event.)

import { text } from '../../i18n/locale';
import type { Notice } from '../../notices/store';
import { unsubscriber } from '../../bridge/subscription';
import type { DictStateTimes } from './records';

export const FAILURE_KEY = 'dictionary-learning-failed';
export const LEARNED_KEY = 'dictionary-learned';
export const CHANGE_FAILED_KEY = 'dictionary-change-failed';

type Unlisten = () => void;

export interface NoticeDeps {
  listProposals(): Promise<unknown>;
  stateTimes(): Promise<DictStateTimes>;
  resolveLearned(terms: string[], undo: boolean): Promise<unknown>;
  requestPass(forceModel: boolean, allHistory: boolean, overview: boolean): Promise<unknown>;
  onDictionaryChanged(handler: () => void): Promise<Unlisten>;
  readStored(key: string): string | null;
  writeStored(key: string, value: string): void;
  removeStored(key: string): void;
  notify(notice: Notice): void;
  dismiss(key: string): void;
  language(): 'de' | 'en';
  /** The text of `dictionarySaveFailed`. */
  saveFailedText(): string;
  dismissedKey: string;
  /** Told the proposals and the state times of every load that is still the latest. */
  onStatus?(proposals: unknown, times: DictStateTimes): void;
}

const readJson = (text: unknown): Record<string, unknown> | null => {
  if (typeof text !== 'string' || text === '') return null;
  try {
    const v = JSON.parse(text) as unknown;
    return typeof v === 'object' && v !== null && !Array.isArray(v) ? (v as Record<string, unknown>) : null;
  } catch {
    return null;
  }
};
const str = (v: unknown): string => (typeof v === 'string' || typeof v === 'number' ? String(v) : '');

/** Whether the state shows a failure, and its fingerprint. */
export function failureOf(times: DictStateTimes): { failed: boolean; fingerprint: string; overviewFailed: boolean } {
  const outcome = readJson(times.lastOutcome);
  const collection = readJson(times.lastCollection);
  const overview = times.lastOverview ?? null;
  const overviewFailed = overview?.status === 'failed';
  const failed =
    overviewFailed ||
    outcome?.['status'] === 'failed' ||
    ((times.failedReviewCount ?? 0) > 0 && outcome?.['status'] !== 'running') ||
    collection?.['status'] === 'failed';
  const fingerprint = [
    str(times.lastAttemptAt ?? times.lastPassAt ?? ''),
    str(outcome?.['modelError']),
    str(times.failedReviewCount ?? ''),
    str(collection?.['status']),
    str(overview?.runId),
    str(overview?.status),
  ].join(':');
  return { failed, fingerprint, overviewFailed };
}

export function learnedText(terms: readonly string[], lang: 'de' | 'en'): string {
  const head = text('dictionaryNoticeNewlyLearned', lang);
  const more = terms.length > 3 ? ` (+${terms.length - 3})` : '';
  return `${head}${terms.slice(0, 3).join(', ')}${more}`;
}

export function startLearningNotices(deps: NoticeDeps): Unlisten {
  let generation = 0;
  let stopped = false;
  let resolvedFor: string | null = null;

  const evaluate = async () => {
    const mine = ++generation;
    let proposals: unknown;
    let times: DictStateTimes;
    try {
      [proposals, times] = await Promise.all([deps.listProposals(), deps.stateTimes()]);
    } catch {
      if (mine === generation && !stopped)
        deps.notify({
          key: FAILURE_KEY,
          kind: 'error',
          text: text('dictionaryNoticeStatusFailed', deps.language()),
        });
      return;
    }
    if (mine !== generation || stopped) return;
    deps.onStatus?.(proposals, times);

    const failure = failureOf(times);
    if (failure.failed) {
      if (deps.readStored(deps.dismissedKey) !== failure.fingerprint) {
        const keep = () => deps.writeStored(deps.dismissedKey, failure.fingerprint);
        deps.notify({
          key: FAILURE_KEY,
          kind: 'error',
          text: text('dictionaryNoticeReviewFailed', deps.language()),
          action: {
            label: text('dictionaryNoticeRetryReview', deps.language()),
            run: () => {
              keep();
              deps.dismiss(FAILURE_KEY);
              deps.requestPass(true, false, failure.overviewFailed).catch(() =>
                deps.notify({
                  key: FAILURE_KEY,
                  kind: 'error',
                  text: text('dictionaryNoticeReviewStartFailed', deps.language()),
                }),
              );
            },
          },
          onClose: keep,
        });
      }
    } else {
      deps.removeStored(deps.dismissedKey);
      deps.dismiss(FAILURE_KEY);
    }

    const terms = Array.isArray(times.learnedNotice) ? times.learnedNotice.filter((t): t is string => typeof t === 'string') : [];
    if (terms.length === 0) {
      deps.dismiss(LEARNED_KEY);
      return;
    }
    const signature = JSON.stringify(terms);
    let done = false;
    const resolve = (undo: boolean) => {
      if (done) return;
      done = true;
      resolvedFor = signature;
      deps.dismiss(LEARNED_KEY);
      deps.resolveLearned(terms, undo).catch(() => {
        if (resolvedFor === signature) resolvedFor = null;
        deps.notify({ key: CHANGE_FAILED_KEY, kind: 'error', text: deps.saveFailedText() });
      });
    };
    if (resolvedFor === signature) return;
    deps.notify({
      key: LEARNED_KEY,
      kind: 'success',
      text: learnedText(terms, deps.language()),
      action: { label: text('dictionaryNoticeUndo', deps.language()), run: () => resolve(true) },
      secondaryAction: { label: 'OK', run: () => resolve(false) },
      onClose: () => resolve(false),
      onExpire: () => resolve(false),
    });
  };

  const unlisten = unsubscriber(deps.onDictionaryChanged(() => void evaluate()));
  void evaluate();
  return () => {
    stopped = true;
    unlisten();
  };
}
