// The front end's side of the core's text actions, as the dictation controller of every window
// that mirrors the dictation state runs it: the jobs of the mirrored state with the previews that
// arrive by event, the failure notice of the shown dictation, and the requests that ask the core
// to run or undo an action.

import { currentLocale, knownText, type Locale } from '../i18n/locale';

export interface ActionJob {
  actionId?: string | null;
  generation?: number;
  run?: number;
  stream?: string;
  streamRevision?: number;
  notice?: string | null;
  [member: string]: unknown;
}
export type ActionJobs = Record<string, ActionJob>;

export interface ActionPreview {
  id: string;
  generation: number;
  run: number;
  sequence: number;
  text: string;
}

const isJob = (v: unknown): v is ActionJob => typeof v === 'object' && v !== null && !Array.isArray(v);
const revisionOf = (job: ActionJob | null | undefined): number => (typeof job?.streamRevision === 'number' ? job.streamRevision : 0);
const sameRequest = (a: ActionJob, b: ActionJob): boolean => a.generation === b.generation && a.run === b.run;

/** The action a job is running, or null once it ended (or without a job). */
export function runningAction(job: ActionJob | null | undefined): string | null {
  return typeof job?.actionId === 'string' && job.actionId !== '' ? job.actionId : null;
}

/**
 * The incoming `actionJobs` of a state, each keeping the window's newer preview of the same
 * request: a preview that arrived by event after the core built the state is never replaced by
 * an older one. Entries that are no job are left out.
 */
export function mergeJobs(current: ActionJobs, incoming: unknown): ActionJobs {
  const merged: ActionJobs = {};
  if (!isJob(incoming)) return merged;
  for (const [id, job] of Object.entries(incoming)) {
    if (!isJob(job)) continue;
    const mine = current[id];
    if (mine !== undefined && sameRequest(job, mine) && revisionOf(mine) > revisionOf(job)) {
      const kept: ActionJob = { ...job, streamRevision: revisionOf(mine) };
      if (mine.stream !== undefined) kept.stream = mine.stream;
      merged[id] = kept;
    } else {
      merged[id] = job;
    }
  }
  return merged;
}

/** The jobs with a `dictation:action-preview` applied, or null when the preview is dropped. */
export function applyPreview(jobs: ActionJobs, preview: unknown): ActionJobs | null {
  if (!isJob(preview) || typeof preview['id'] !== 'string') return null;
  const p = preview as unknown as ActionPreview;
  const job = jobs[p.id];
  if (job === undefined || runningAction(job) === null) return null;
  if (job.generation !== p.generation || job.run !== p.run) return null;
  if (!(typeof p.sequence === 'number' && p.sequence > revisionOf(job))) return null;
  return { ...jobs, [p.id]: { ...job, stream: typeof p.text === 'string' ? p.text : '', streamRevision: p.sequence } };
}

/** The notice text of a text-action code, or null when the code has none. */
export function actionNoticeText(code: string | null | undefined, locale: Locale = currentLocale()): string | null {
  if (typeof code !== 'string' || code === '') return null;
  return knownText(`typingActionNotice_${code}`, locale);
}

export const actionFailedKey = (dictationId: string): string => `typing-action-failed-${dictationId}`;
export const COMMAND_NOTICE_KEY = 'typing-command';

/** The notice to show when the shown dictation's job notice changed, or null. */
export function changedNotice(before: ActionJob | null | undefined, after: ActionJob | null | undefined): string | null {
  const code = after?.notice ?? null;
  if (code === (before?.notice ?? null)) return null;
  return actionNoticeText(code);
}

/** The intent of an action chip in the app window (with the action's prompt from the settings). */
export function appRunIntent(actionId: string, prompt: string, dictationId: string | null, now: number) {
  return { kind: 'runAction', actionId, prompt, dictationId, scope: 'app', startedAt: now };
}

/** The intent of the app window's "Original" chip. */
export function appUndoIntent(dictationId: string | null, now: number) {
  return { kind: 'undoAction', dictationId, scope: 'app', startedAt: now };
}
