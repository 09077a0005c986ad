// The dictation controller of a window that loads the application page: a mirror of the core's
// dictation state for the views, the views' controls turned into owner intents, the user's
// selection of a dictation, and the `dictation:action` requests (open the app, finish an
// accepted delivery offer).

import { fill, text } from '../i18n/locale';
import { longTextForCode } from '../errors/errorTexts';
import {
  actionFailedKey,
  actionNoticeText,
  applyPreview,
  appRunIntent,
  appUndoIntent,
  changedNotice,
  COMMAND_NOTICE_KEY,
  mergeJobs,
  runningAction,
  type ActionJob,
  type ActionJobs,
} from '../textActions/actionState';
import type { Notice } from '../notices/store';
import type { EditSaving } from './editSaving';
import type { RunPhase } from '../bridge/operations';

export type Mirror = Record<string, unknown> & {
  dictationId: string | null;
  phase: RunPhase;
  paused: boolean;
  slot: string;
  language: string;
  elapsedMs: number;
  text: string;
  textOriginal: string;
  dictationTitle: string;
  error: string;
  errorShort: string;
  errorCode: string | null;
  retryAction: string | null;
  notice: string;
  stage: string;
  progress: number;
  appliedAction: string | null;
  actionBusy: string | null;
  actionStream: string | null;
  titleStream: unknown;
  dictation: Record<string, unknown> | null;
  origin: string;
  sourceFile: string | null;
};

export function defaultMirror(): Mirror {
  return {
    dictationId: null,
    phase: 'ready',
    paused: false,
    slot: 'transcription',
    recipeId: null,
    language: 'auto',
    elapsedMs: 0,
    text: '',
    textOriginal: '',
    dictationTitle: '',
    error: '',
    errorShort: '',
    errorCode: null,
    retryAction: null,
    notice: '',
    stage: '',
    progress: 0,
    targetApp: null,
    appliedAction: null,
    actionBusy: null,
    actionStream: null,
    titleStream: null,
    dictation: null,
    autoCloseMs: null,
    origin: 'shortcut',
    source: null,
    sourceFile: null,
  };
}

export interface ControllerDeps {
  ownerIntent(intent: Record<string, unknown>): Promise<unknown>;
  getOwnerState(): Promise<unknown>;
  loadDictation(id: string): Promise<unknown>;
  replaceDictation(request: Record<string, unknown>): Promise<unknown>;
  selectRun(args: { id: string; runId: string; expectedRevision?: unknown; actionGeneration?: unknown }): Promise<unknown>;
  logFrontend(source: string, message: string): Promise<unknown>;
  prepareHandoff(text: string): Promise<unknown>;
  openExternalUrl(url: string): Promise<unknown>;
  hidePill(): Promise<unknown>;
  notify(notice: Notice): void;
  emitWindowEvent(name: string, detail: unknown): void;
  now(): number;
  edits: EditSaving;
  /** True in the hidden controller window "main". */
  controller: boolean;
}

const str = (v: unknown): string | null => (typeof v === 'string' && v !== '' ? v : null);
const orNull = (v: unknown): unknown => (v === undefined ? null : v);

/** The text behind an error code; the code itself when no table knows it. */
export function codeText(code: string | null | undefined): string {
  if (code === null || code === undefined || code === '') return '';
  const known = longTextForCode(code);
  return known !== '' ? known : code;
}

interface Quality {
  chipApplied: boolean;
  chipUndone: boolean;
  handEdited: boolean;
  beforeCodepoints: number;
  editedCodepoints: number;
}

const TRACKED_MAX = 20;
const REPORTED_MAX = 200;
const codepoints = (t: string): number => [...t].length;

/** The logged quality record of a dictation that was left. */
export function qualityRecord(dictationId: string, q: Quality): Record<string, unknown> {
  let editPercent = 0;
  if (q.handEdited) {
    if (q.beforeCodepoints === 0) editPercent = q.editedCodepoints > 0 ? 100 : 0;
    else editPercent = Math.min(100, Math.round((Math.abs(q.editedCodepoints - q.beforeCodepoints) / q.beforeCodepoints) * 100));
  }
  const editMagnitude = editPercent === 0 ? 'none' : editPercent <= 10 ? 'small' : editPercent <= 40 ? 'medium' : 'large';
  return {
    event: 'typing_dictation_quality',
    dictationId,
    chipApplied: q.chipApplied,
    chipUndone: q.chipUndone,
    handEdited: q.handEdited,
    editMagnitude,
    editPercent,
    beforeCodepoints: q.beforeCodepoints,
  };
}

export class DictationController {
  private readonly tracked = new Map<string, Quality>();
  private readonly reported: string[] = [];
  private mirror: Mirror = defaultMirror();
  private watermark = -1;
  private lastPayloadDictation: string | null = null;
  private jobs: ActionJobs = {};
  private reloads = 0;
  /** Counts the user's edits; the newest edit not yet answered by the core, by dictation id. */
  private localEdits = 0;
  private readonly unsaved = new Map<string, { text: string; edit: number }>();
  private readonly subscribers = new Set<(m: Mirror) => void>();

  constructor(private readonly deps: ControllerDeps) {}

  current(): Mirror {
    return this.mirror;
  }

  subscribe(callback: (m: Mirror) => void): () => void {
    this.subscribers.add(callback);
    return () => this.subscribers.delete(callback);
  }

  private notifyViews(): void {
    this.mirror = { ...this.mirror };
    for (const s of this.subscribers) s(this.mirror);
  }

  private track(id: string, textValue: string): void {
    if (this.tracked.has(id) || this.reported.includes(id)) return;
    if (this.tracked.size >= TRACKED_MAX) {
      const oldest = this.tracked.keys().next().value as string;
      this.report(oldest);
    }
    const n = codepoints(textValue);
    this.tracked.set(id, { chipApplied: false, chipUndone: false, handEdited: false, beforeCodepoints: n, editedCodepoints: n });
  }

  /** Logs a tracked dictation's quality record once. */
  report(id: string): void {
    const q = this.tracked.get(id);
    if (q === undefined) return;
    this.tracked.delete(id);
    this.reported.push(id);
    if (this.reported.length > REPORTED_MAX) this.reported.shift();
    void this.deps.logFrontend('info', JSON.stringify(qualityRecord(id, q))).catch(() => {});
  }

  private actionNotice(dictationId: string, notice: string | null): void {
    if (notice !== null) this.deps.notify({ key: actionFailedKey(dictationId), kind: 'error', text: notice });
  }

  private jobOf(id: string | null): ActionJob | null {
    return id === null ? null : (this.jobs[id] ?? null);
  }

  /** One `dictation:state` payload or the `get_owner_state` reply. */
  intake(payload: unknown): void {
    if (typeof payload !== 'object' || payload === null) return;
    const p = payload as Record<string, unknown>;
    if (typeof p['revision'] === 'number') {
      if (p['revision'] <= this.watermark) return;
      this.watermark = p['revision'];
    }
    const payloadId = str(p['dictationId']);
    if (this.mirror.dictationId !== null && payloadId !== this.mirror.dictationId) this.report(this.mirror.dictationId);
    const cloudError = str(p['cloudUpgradeError']);
    if (cloudError !== null && cloudError !== this.mirror['cloudUpgradeError']) {
      this.deps.notify({ key: `typing-cloud-upgrade-${payloadId ?? ''}`, kind: 'error', text: codeText(cloudError) });
    }
    const oldJobs = this.jobs;
    this.jobs = mergeJobs(oldJobs, p['actionJobs']);
    const mine = this.mirror.dictationId;
    if (mine !== null) this.actionNotice(mine, changedNotice(oldJobs[mine], this.jobs[mine]));
    const sameCoreDictation = payloadId === this.lastPayloadDictation;
    this.lastPayloadDictation = payloadId;
    if (sameCoreDictation && mine !== null && mine !== payloadId) {
      // The user selected another dictation while the core still works on the same one: only
      // the action running on the shown one is followed, and once it ended the shown one is loaded.
      const job = this.jobOf(mine);
      const running = runningAction(job);
      if (this.mirror.actionBusy !== null && running === null) {
        void this.reload('actionEnded');
        return;
      }
      this.mirror.actionBusy = running;
      this.mirror.actionStream = streamOf(job);
      this.notifyViews();
      return;
    }
    const vocabularyOmitted = p['vocabularyOmitted'];
    if (
      !this.deps.controller &&
      p['phase'] === 'ready' &&
      payloadId !== null &&
      !str(p['error']) &&
      typeof vocabularyOmitted === 'number' &&
      Number.isSafeInteger(vocabularyOmitted) &&
      vocabularyOmitted > 0 &&
      !(this.mirror.phase === 'ready' && this.mirror['run'] === p['run'])
    ) {
      this.deps.notify({
        key: `typing-asr-spellings-limited-${payloadId}-${String(p['run'])}`,
        kind: 'info',
        text: fill(text('typingAsrSpellingsLimited'), 'count', vocabularyOmitted),
      });
    }
    const job = this.jobOf(payloadId);
    const errorCode = str(p['error']);
    const notice = str(p['notice']);
    const next: Mirror = { ...defaultMirror(), ...p } as Mirror;
    next.dictationId = payloadId;
    next.actionStream = streamOf(job);
    for (const key of ['actionBusy', 'appliedAction', 'queuedAction', 'titleStream', 'insertedAt']) next[key] = orNull(p[key]);
    next.errorCode = errorCode;
    next.text = (payloadId !== null ? this.deps.edits.pendingText(payloadId) : null) ?? (typeof p['text'] === 'string' ? p['text'] : '');
    next.error = errorCode === 'insert_failed' ? text('typingInsertStatusFailed') : codeText(errorCode);
    next.errorShort = codeText(errorCode);
    next.notice = notice === null ? '' : codeText(notice);
    this.mirror = next;
    this.notifyViews();
  }

  /**
   * `typing-action-completed` {id, actionId, dictionaryDropped}: a text action (an action id) or
   * its undo (none) of a dictation ended. Its quality record is marked and reported, and spellings
   * that did not fit the action's context are named.
   */
  actionCompleted(payload: unknown): void {
    if (typeof payload !== 'object' || payload === null) return;
    const p = payload as Record<string, unknown>;
    const id = str(p['id']);
    if (id === null) return;
    const q = this.tracked.get(id);
    if (q !== undefined) {
      if (str(p['actionId']) !== null) q.chipApplied = true;
      else q.chipUndone = true;
    }
    const dropped = p['dictionaryDropped'];
    if (typeof dropped === 'number' && Number.isSafeInteger(dropped) && dropped > 0) {
      this.deps.notify({ key: `typing-spellings-limited-${id}`, kind: 'info', text: fill(text('typingSpellingsLimited'), 'count', dropped) });
    }
    this.report(id);
  }

  /** `dictation:action-preview`: the streamed text of a running action, newest sequence only. */
  preview(payload: unknown): void {
    const next = applyPreview(this.jobs, payload);
    if (next === null) return;
    this.jobs = next;
    const id = (payload as { id: string }).id;
    if (id === this.mirror.dictationId) {
      this.mirror.actionStream = streamOf(next[id]);
      this.notifyViews();
    }
  }

  /** Makes a dictation the shown one (the user opened it); the edit of the one left is finished. */
  select(dictation: Record<string, unknown>, title: string, errorContext: string | null, detail: Record<string, unknown> | null): void {
    const previous = this.mirror.dictationId;
    const id = String(dictation['id'] ?? '');
    if (previous !== null && previous !== id) {
      void this.deps.edits.finish(previous);
      this.report(previous);
    }
    this.reloads++;
    const summary = (detail?.['summary'] ?? {}) as Record<string, unknown>;
    const code = str(dictation['error_code']);
    const job = this.jobOf(id);
    const next = defaultMirror();
    Object.assign(next, {
      dictation,
      dictationId: id,
      text: this.deps.edits.pendingText(id) ?? (typeof dictation['text'] === 'string' ? dictation['text'] : ''),
      textOriginal: typeof dictation['text_original'] === 'string' ? dictation['text_original'] : '',
      dictationTitle: title,
      slot: typeof dictation['slot'] === 'string' ? dictation['slot'] : 'transcription',
      sourceFile: str(dictation['source_file']),
      error: errorContext ?? codeText(code),
      errorCode: code,
      recognitionSource: orNull(summary['recognitionSource']),
      cloudUpgrade: summary['cloudUpgrade'] === true,
      retryAction: orNull(summary['retryAction']),
      appliedAction: appliedOfDetail(detail),
      actionBusy: runningAction(job),
      actionStream: streamOf(job),
    });
    this.mirror = next;
    this.track(id, next.text);
    // A dictation whose last action failed says so again when it is opened.
    this.actionNotice(id, actionNoticeText(job?.notice));
    this.notifyViews();
  }

  /** No dictation is shown any longer (it was deleted or the card closed). */
  clear(): void {
    const previous = this.mirror.dictationId;
    if (previous !== null) void this.deps.edits.finish(previous);
    this.reloads++;
    this.mirror = { ...defaultMirror(), phase: this.mirror.phase };
    this.notifyViews();
  }

  /** The user changed the text of the shown dictation. */
  localEdit(value: string): void {
    this.mirror.text = value;
    this.mirror.appliedAction = null;
    this.mirror['insertedAt'] = null;
    const id = this.mirror.dictationId;
    if (id !== null) {
      const q = this.tracked.get(id);
      if (q !== undefined) {
        q.handEdited = true;
        q.editedCodepoints = codepoints(value);
      }
      const edit = ++this.localEdits;
      this.unsaved.set(id, { text: value, edit });
      void this.deps.edits.save(id, value).finally(() => {
        if (this.unsaved.get(id)?.edit === edit) this.unsaved.delete(id);
      });
      if (this.mirror.dictation !== null) this.mirror.dictation = { ...this.mirror.dictation, text: value };
    }
    this.notifyViews();
  }

  /**
   * Loads the shown dictation again while nothing runs: on `dictations-changed` (a failure is
   * only logged), or once the action running on it ended (a failure is shown).
   */
  async reload(cause: 'changed' | 'actionEnded' = 'changed'): Promise<void> {
    const id = this.mirror.dictationId;
    if (id === null || this.mirror.phase !== 'ready') return;
    const mine = ++this.reloads;
    const editsBefore = this.localEdits;
    const phase = this.mirror.phase;
    const still = () => mine === this.reloads && this.mirror.dictationId === id && this.mirror.phase === phase;
    // The running-action mark and its preview go once no job runs on the dictation any more.
    const clearBusy = () => {
      if (runningAction(this.jobOf(id)) === null) {
        this.mirror.actionBusy = null;
        this.mirror.actionStream = null;
      }
    };
    let detail: unknown;
    try {
      detail = await this.deps.loadDictation(id);
    } catch (error) {
      if (!still()) return;
      clearBusy();
      this.notifyViews();
      if (cause === 'actionEnded') this.commandNotice(error);
      else void this.deps.logFrontend('warn', `typing reload failed: ${String(error)}`).catch(() => {});
      return;
    }
    if (!still()) return;
    clearBusy();
    if (detail === null || typeof detail !== 'object') {
      this.mirror = { ...defaultMirror(), phase: this.mirror.phase };
      this.notifyViews();
      return;
    }
    const d = detail as Record<string, unknown>;
    const dictation = detailDictation(d) ?? {};
    const selected = selectedRun(d);
    // What the user typed while the dictation loaded, or an edit the core has not answered yet,
    // is newer than the loaded text.
    const typed = this.localEdits !== editsBefore ? this.mirror.text : this.unsaved.get(id)?.text;
    const newText = typed ?? this.deps.edits.pendingText(id) ?? (typeof dictation['text'] === 'string' ? dictation['text'] : '');
    const unchanged = newText === this.mirror.text;
    Object.assign(this.mirror, {
      dictation,
      text: newText,
      textOriginal: typeof selected?.['textOriginal'] === 'string' ? selected['textOriginal'] : String(dictation['text_original'] ?? ''),
      slot: typeof dictation['slot'] === 'string' ? dictation['slot'] : this.mirror.slot,
      insertedAt: unchanged ? this.mirror['insertedAt'] : null,
    });
    if (this.mirror.actionBusy === null) this.mirror.appliedAction = appliedOfDetail(d);
    this.notifyViews();
  }

  // Intent senders.
  private commandNotice = (error: unknown) =>
    this.deps.notify({ key: COMMAND_NOTICE_KEY, kind: 'error', text: typeof error === 'string' ? error : String((error as Error)?.message ?? error) });
  private send(intent: Record<string, unknown>, shown: boolean): Promise<unknown> {
    const sent = this.deps.ownerIntent(intent);
    return shown ? sent.catch(this.commandNotice) : sent;
  }
  setPaused = (paused: boolean) => this.send({ kind: 'setPaused', paused }, true);
  startRecording = (request: Record<string, unknown>) => this.send({ kind: 'appStartRecording', request }, false);
  stop = () => this.send({ kind: 'stop' }, false);
  cancel = () => this.send({ kind: 'cancel' }, true);
  importFile = (request: Record<string, unknown>) => this.send({ kind: 'appImportFile', request }, false);
  retry = (dictationId: string | null) => this.send(dictationId === null ? { kind: 'retry' } : { kind: 'appRetry', dictationId }, true);
  cloudUpgrade = (dictationId: string) => this.send({ kind: 'cloudUpgrade', dictationId }, true);
  runAction = (actionId: string, prompt: string) => this.send(appRunIntent(actionId, prompt, this.mirror.dictationId, this.deps.now()), true);
  undoAction = () => this.send(appUndoIntent(this.mirror.dictationId, this.deps.now()), true);
  acceptOffer = (dictationId: string) => this.send({ kind: 'acceptDelivery', dictationId }, false);
  dismissOffer = (dictationId: string) => this.send({ kind: 'dismissDelivery', dictationId }, false);

  /** `dictation:action` from the core. */
  async action(payload: unknown): Promise<void> {
    if (typeof payload !== 'object' || payload === null) return;
    const p = payload as Record<string, unknown>;
    switch (p['kind']) {
      case 'openApp':
        this.deps.emitWindowEvent('typing:pill-open', { target: p['target'] ?? null });
        return;
      case 'openInOrviKi': {
        const trimmed = this.mirror.text.trim();
        if (trimmed !== '') {
          try {
            const id = await this.deps.prepareHandoff(trimmed);
            await this.deps.openExternalUrl(`orviki://ask#id=${encodeURIComponent(String(id))}`);
          } catch {
            // Opening is best effort.
          }
        }
        await this.deps.hidePill().catch(() => {});
        return;
      }
      case 'acceptDelivery':
        await this.completeOffer(str(p['dictationId']), p['offer']);
        return;
      default:
        return;
    }
  }

  /** Finishes an accepted delivery offer: replace the inserted text or switch the run. */
  async completeOffer(dictationId: string | null, given: unknown): Promise<void> {
    const offer = (typeof given === 'object' && given !== null ? given : this.mirror['deliveryOffer']) as Record<string, unknown> | null;
    if (dictationId === null || offer === null || typeof offer !== 'object' || offer['dictationId'] !== dictationId) return;
    const scope = offer['scope'];
    let reason: string | null = null;
    let notice: string | null = null;
    let failure: unknown = null;
    try {
      if (offer['actionGeneration'] === undefined && typeof offer['expiresAt'] === 'number' && this.deps.now() >= offer['expiresAt']) {
        reason = 'offer_expired';
      } else {
        const loaded = (await this.deps.loadDictation(dictationId)) as Record<string, unknown> | null;
        const d = detailDictation(loaded);
        const summary = (loaded?.['summary'] ?? {}) as Record<string, unknown>;
        const field = (camel: string, snake: string) => d?.[snake] ?? summary[camel] ?? loaded?.[camel];
        if (d === null) reason = 'dictation_missing';
        else if (field('preferredRunId', 'preferred_run_id') !== offer['preferredRunId']) reason = 'cloud_run_changed';
        else if (field('workRevision', 'work_revision') !== offer['expectedRevision']) reason = 'text_changed';
        else if (field('recognitionState', 'recognition_state') !== 'delivery_available') reason = 'delivery_unavailable';
        if (reason !== null) notice = 'delivery_unavailable';
        if (reason === null && scope === 'pill') {
          if (field('insertState', 'insert_state') !== 'current' || field('confirmedInsertText', 'confirmed_insert_text') !== d?.['text']) {
            reason = 'insertion_changed';
            notice = 'delivery_unavailable';
          } else {
            const replaced = (await this.deps.replaceDictation({
              recordingId: dictationId,
              text: offer['text'],
              language: d?.['language'],
              actionGeneration: offer['actionGeneration'],
            })) as Record<string, unknown> | null;
            const result = replaced?.['result'];
            if (result === 'clipboard_only') {
              reason = `replace_${result}`;
              notice = 'delivery_copied';
            } else if (result === 'failed') {
              reason = `replace_${result}`;
              notice = 'delivery_unavailable';
            }
          }
        }
        if (reason === null) {
          const selected = await this.deps.selectRun({
            id: dictationId,
            runId: String(offer['preferredRunId'] ?? ''),
            expectedRevision: offer['expectedRevision'],
            actionGeneration: offer['actionGeneration'],
          });
          if (selected !== true) {
            reason = 'select_failed';
            notice = 'delivery_unavailable';
          }
        }
      }
    } catch (error) {
      reason = 'error';
      notice = 'delivery_unavailable';
      failure = error;
    }
    if (reason !== null) {
      if (reason === 'offer_expired') notice = 'delivery_unavailable';
      void this.deps.logFrontend('warn', JSON.stringify({ event: 'typing_delivery_declined', scope, reason })).catch(() => {});
      if (notice !== null) this.deps.notify({ key: `delivery:${dictationId}`, kind: 'info', text: codeText(notice) });
      if (offer['actionGeneration'] !== undefined) {
        const intent: Record<string, unknown> = {
          kind: 'actionState',
          dictationId,
          actionId: 'delivery',
          actionGeneration: offer['actionGeneration'],
          actionBusy: null,
        };
        if (notice !== null) intent['notice'] = notice;
        await this.deps.ownerIntent(intent).catch(() => {});
      }
    }
    if (failure !== null) throw failure;
  }
}

/** The preview text of a job, or null without one. */
const streamOf = (job: ActionJob | null | undefined): string | null => (typeof job?.stream === 'string' ? job.stream : null);

/** The stored dictation of a loaded detail ({summary: {dictation, …}, runs, …}). */
export function detailDictation(detail: unknown): Record<string, unknown> | null {
  const summary = (detail as { summary?: unknown } | null)?.summary;
  const d = (summary as { dictation?: unknown } | undefined)?.dictation;
  return typeof d === 'object' && d !== null ? (d as Record<string, unknown>) : null;
}

function selectedRun(detail: Record<string, unknown> | null): Record<string, unknown> | null {
  if (detail === null) return null;
  const runs = Array.isArray(detail['runs']) ? (detail['runs'] as Record<string, unknown>[]) : [];
  const selected = detail['selectedRunId'] ?? detail['preferredRunId'];
  return runs.find((r) => r['id'] === selected) ?? null;
}

/** The applied action of the selected run in a loaded detail. */
export function appliedOfDetail(detail: Record<string, unknown> | null): string | null {
  const actions = selectedRun(detail)?.['actions'];
  if (typeof actions === 'object' && actions !== null) {
    const applied = (actions as Record<string, unknown>)['applied'];
    if (typeof applied === 'string' && applied !== '') return applied;
  }
  return null;
}
