// The front end's side of the core's text actions: the jobs of the mirrored dictation state with
// the previews that arrive by event, the failure notice of the shown dictation, the action state
// of its view, and the requests that ask the core to run or undo an action.

import { currentLocale, type Locale } from '../i18n/locale';

export interface ActionJob {
  actionId?: string | null;
  generation?: number;
  run?: number;
  stream?: string;
  streamRevision?: number;
  notice?: string | null;
  [member: string]: unknown;
}
export type ActionJobs = Record<string, ActionJob | null | undefined>;

export interface ActionPreview {
  id: string;
  generation: number;
  run: number;
  sequence: number;
  text: string;
}

export interface ActionCompleted {
  id: string;
  actionId: string | null;
  dictionaryDropped?: number;
}

/** The text-action members of a `dictation:state` payload. */
export interface ActionStateFields {
  dictationId?: string | null;
  actionJobs?: ActionJobs | null;
  actionBusy?: string | null;
  appliedAction?: string | null;
  queuedAction?: unknown;
}

const revisionOf = (job: ActionJob | null | undefined): number => (typeof job?.streamRevision === 'number' ? job.streamRevision : 0);
const sameRequest = (a: ActionJob, b: ActionJob): boolean => a.generation === b.generation && a.run === b.run;
const running = (job: ActionJob | null | undefined): boolean => job !== null && job !== undefined && typeof job.actionId === 'string' && job.actionId !== '';

/** The incoming jobs, each keeping the window's newer preview of the same request. */
export function mergeJobs(current: ActionJobs, incoming: ActionJobs | null | undefined): ActionJobs {
  const merged: ActionJobs = {};
  for (const [id, job] of Object.entries(incoming ?? {})) {
    const mine = current[id];
    if (job && mine && sameRequest(job, mine) && revisionOf(mine) > revisionOf(job)) {
      const kept: ActionJob = { ...job, streamRevision: revisionOf(mine) };
      if (mine.stream !== undefined) kept.stream = mine.stream;
      merged[id] = kept;
    } else {
      merged[id] = job;
    }
  }
  return merged;
}

/** The jobs with the preview applied, or null when the preview is dropped. */
export function applyPreview(jobs: ActionJobs, preview: ActionPreview): ActionJobs | null {
  const job = jobs[preview.id];
  if (!running(job) || job === null || job === undefined) return null;
  if (job.generation !== preview.generation || job.run !== preview.run) return null;
  if (revisionOf(job) >= preview.sequence) return null;
  return { ...jobs, [preview.id]: { ...job, stream: preview.text, streamRevision: preview.sequence } };
}

const NOTICE_TEXTS: Record<string, Record<Locale, string>> = {
  action_failed: {
    en: 'The text could not be edited. Your text is unchanged.',
    de: 'Der Text konnte nicht bearbeitet werden. Dein Text bleibt unverändert.',
  },
  action_offline: {
    en: 'Offline. Text actions require a connection to the server. Your text is unchanged.',
    de: 'Offline. Textaktionen brauchen eine Verbindung zum Server. Dein Text bleibt unverändert.',
  },
  // The server answered, then stopped sending: no connection problem.
  action_stalled: {
    en: 'The server stopped answering. Try the chip again. Your text is unchanged.',
    de: 'Der Server hat aufgehört zu antworten. Tippe den Chip erneut an. Dein Text bleibt unverändert.',
  },
  action_rate_limited: {
    en: 'Too many requests right now. Wait a moment, then try the chip again. Your text is unchanged.',
    de: 'Gerade zu viele Anfragen. Warte kurz und tippe den Chip dann erneut. Dein Text bleibt unverändert.',
  },
  action_signed_out: {
    en: 'You are signed out. Sign in again to edit text. Your text is unchanged.',
    de: 'Du bist abgemeldet. Melde dich erneut an, um Text zu bearbeiten. Dein Text bleibt unverändert.',
  },
  action_key_invalid: {
    en: 'Your provider rejected the API key. Check the key under Advanced → AI providers. Your text is unchanged.',
    de: 'Dein Anbieter hat den API-Schlüssel abgelehnt. Prüfe den Schlüssel unter Erweitert → KI-Anbieter. Dein Text bleibt unverändert.',
  },
  action_provider_no_credits: {
    en: 'Your provider account has no credit left. Top up with your provider, then try the chip again. Your text is unchanged.',
    de: 'Bei deinem Anbieter ist kein Guthaben mehr vorhanden. Lade dort auf und tippe den Chip dann erneut. Dein Text bleibt unverändert.',
  },
  action_model_missing: {
    en: 'Your provider does not know the text model. Pick another model under Advanced → AI providers. Your text is unchanged.',
    de: 'Dein Anbieter kennt das Textmodell nicht. Wähle unter Erweitert → KI-Anbieter ein anderes Modell. Dein Text bleibt unverändert.',
  },
  action_provider_address: {
    en: 'Your provider did not find this address. Check the provider address: does it end with /v1? Your text is unchanged.',
    de: 'Dein Anbieter kennt diese Adresse nicht. Prüfe die Anbieteradresse: Endet sie auf /v1? Dein Text bleibt unverändert.',
  },
  // The vendor's service refused for lack of credit.
  action_no_credits: {
    en: 'Your credits are used up. Top up your balance, then try the chip again. Your text is unchanged.',
    de: 'Dein Guthaben ist aufgebraucht. Lade auf und tippe den Chip dann erneut. Dein Text bleibt unverändert.',
  },
  text_action_not_configured: {
    en: 'No text model is set up yet. Pick a provider and a model under Advanced → AI providers. Your text is unchanged.',
    de: 'Es ist noch kein Textmodell eingerichtet. Wähle unter Erweitert → KI-Anbieter einen Anbieter und ein Modell. Dein Text bleibt unverändert.',
  },
  original_used: { en: 'Original used', de: 'Original verwendet' },
};

/** The notice text of a text-action code, or null when the code has none. */
export function actionNoticeText(code: string | null | undefined, locale: Locale = currentLocale()): string | null {
  if (typeof code !== 'string' || code === '') return null;
  return NOTICE_TEXTS[code]?.[locale] ?? null;
}

export const actionFailedKey = (dictationId: string): string => `typing-action-failed-${dictationId}`;
export const COMMAND_NOTICE_KEY = 'typing-command';

/** The notice to show when the shown dictation's job notice changed, or null. */
export function changedNotice(before: ActionJob | null | undefined, after: ActionJob | null | undefined): string | null {
  const code = after?.notice ?? null;
  if (code === (before?.notice ?? null)) return null;
  return actionNoticeText(code);
}

export interface ActionView {
  dictationId: string | null;
  actionBusy: string | null;
  preview: string;
  appliedAction: string | null;
  queuedAction: unknown;
}

export const emptyActionView = (dictationId: string | null = null): ActionView => ({
  dictationId,
  actionBusy: null,
  preview: '',
  appliedAction: null,
  queuedAction: null,
});

/** A dictation record as `load_dictation` returns it, the members the view reads. */
export interface LoadedDictation {
  summary?: { titleKind?: string; dictation?: { text?: string } } | null;
  runs?: { id?: string; text?: string; textOriginal?: string; actions?: { applied?: string | null } | null }[];
  selectedRunId?: string | null;
  [member: string]: unknown;
}

export interface ActionMirrorDeps {
  notifyError(key: string, text: string): void;
  loadDictation(id: string): Promise<LoadedDictation | null>;
  /** The view changed; `record` is a reloaded dictation when there is one. */
  onView(view: ActionView, record: LoadedDictation | null): void;
}

const stringOrNull = (v: unknown): string | null => (typeof v === 'string' && v !== '' ? v : null);

/** The applied action of a reloaded dictation's selected run. */
export function appliedOfRecord(record: LoadedDictation | null): string | null {
  const runs = record?.runs ?? [];
  const selected = runs.find((r) => r.id === record?.selectedRunId) ?? runs[0];
  return stringOrNull(selected?.actions?.applied);
}

/** One window's mirror of the text actions. */
export class ActionMirror {
  private jobs: ActionJobs = {};
  private view: ActionView = emptyActionView();
  private reloads = 0;

  constructor(private readonly deps: ActionMirrorDeps) {}

  jobsNow(): ActionJobs {
    return this.jobs;
  }

  viewNow(): ActionView {
    return this.view;
  }

  /** The user opened a dictation (or none). */
  show(dictationId: string | null): void {
    this.reloads += 1;
    const job = dictationId === null ? null : this.jobs[dictationId];
    this.view = { ...emptyActionView(dictationId), actionBusy: running(job) ? (job?.actionId ?? null) : null, preview: job?.stream ?? '' };
    if (dictationId !== null) {
      const text = actionNoticeText(job?.notice ?? null);
      if (text !== null) this.deps.notifyError(actionFailedKey(dictationId), text);
    }
    this.deps.onView(this.view, null);
  }

  /** A `dictation:state` that passed the revision check. */
  state(state: ActionStateFields): void {
    const shown = this.view.dictationId;
    const before = shown === null ? null : this.jobs[shown];
    this.jobs = mergeJobs(this.jobs, state.actionJobs);
    if (shown === null) return;
    const job = this.jobs[shown];
    const text = changedNotice(before, job);
    if (text !== null) this.deps.notifyError(actionFailedKey(shown), text);
    if (state.dictationId === shown) {
      this.view = {
        dictationId: shown,
        actionBusy: stringOrNull(state.actionBusy),
        appliedAction: stringOrNull(state.appliedAction),
        queuedAction: state.queuedAction ?? null,
        preview: job?.stream ?? '',
      };
      this.deps.onView(this.view, null);
      return;
    }
    const wasBusy = this.view.actionBusy !== null;
    if (running(job)) {
      this.view = { ...this.view, actionBusy: job?.actionId ?? null, preview: job?.stream ?? '' };
      this.deps.onView(this.view, null);
    } else if (wasBusy) {
      this.reload(shown);
    }
  }

  /** A `dictation:action-preview`; answers whether it was applied. */
  preview(preview: ActionPreview): boolean {
    const next = applyPreview(this.jobs, preview);
    if (next === null) return false;
    this.jobs = next;
    if (preview.id === this.view.dictationId) {
      this.view = { ...this.view, preview: preview.text };
      this.deps.onView(this.view, null);
    }
    return true;
  }

  private reload(id: string): void {
    const tag = ++this.reloads;
    this.deps.loadDictation(id).then(
      (record) => {
        if (tag !== this.reloads || this.view.dictationId !== id) return;
        const job = this.jobs[id];
        const still = running(job);
        this.view = {
          ...this.view,
          actionBusy: still ? (job?.actionId ?? null) : null,
          preview: still ? (job?.stream ?? '') : '',
          appliedAction: still ? this.view.appliedAction : appliedOfRecord(record),
        };
        this.deps.onView(this.view, record);
      },
      (error: unknown) => {
        if (tag !== this.reloads || this.view.dictationId !== id) return;
        if (!running(this.jobs[id])) this.view = { ...this.view, actionBusy: null, preview: '' };
        this.deps.onView(this.view, null);
        this.deps.notifyError(COMMAND_NOTICE_KEY, error instanceof Error ? error.message : String(error));
      },
    );
  }
}

/** The intent of an action chip in the app window (with the action's prompt from the settings). */
export function appRunIntent(actionId: string, prompt: string, dictationId: string, now: number) {
  return { kind: 'runAction', actionId, prompt, dictationId, scope: 'app', startedAt: now };
}

export function appUndoIntent(dictationId: string, now: number) {
  return { kind: 'undoAction', dictationId, scope: 'app', startedAt: now };
}

/** The pill's chip sends no prompt: the core takes it from the settings. */
export function pillRunIntent(actionId: string, now: number) {
  return { kind: 'runAction', actionId, scope: 'pill', startedAt: now };
}

/** The prompt of an action as the settings' `textActions` hold it, or null. */
export function actionPromptOf(settings: { textActions?: unknown }, actionId: string): string | null {
  const list = Array.isArray(settings.textActions) ? settings.textActions : [];
  for (const entry of list) {
    if (typeof entry === 'object' && entry !== null && (entry as Record<string, unknown>)['id'] === actionId) {
      const prompt = (entry as Record<string, unknown>)['prompt'];
      return typeof prompt === 'string' ? prompt : null;
    }
  }
  return null;
}
