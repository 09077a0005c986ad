// The pill page's state logic: which payloads it takes, how a payload becomes what the page
// shows (error and notice texts, chip labels), and the values both layouts derive from it.
// Pure functions of the payload, the page's flags and its language.

import { firstSentence, isNoMicrophoneCode, longTextForCode, shortTextForCode } from '../errors/errorTexts';
import { PILL_DE, pillText } from '../i18n/pillTexts';
import { PILL_NOTICES, type NoticeTag, type ProblemKind } from './pillNotices';

export type PillPhase = 'recording' | 'processing' | 'done' | 'error';

export interface PillChip {
  id: unknown;
  label: string;
  applied: boolean;
  busy: boolean;
}

/** The payload as the page keeps it (every member of the core's payload is kept). */
export interface PillPayload {
  revision: number;
  phase: PillPhase | string;
  paused: boolean;
  slot: string;
  elapsedMs: number;
  retryAction: string;
  progress: number;
  actions: PillChip[];
  closeSeq: number | null;
  expanded: boolean;
  text: string;
  title: unknown;
  error: string;
  errorShort: string;
  notice: string;
  stageStep?: string;
  audioMs?: number;
  autoCloseMs?: number | null;
  dictationId?: string;
  delivery?: string;
  deliveryOffer?: { scope?: string; dictationId?: string } | null;
  titleStream?: { id?: unknown; text?: unknown } | null;
  localFallbackStatus?: string | null;
  recognitionSource?: string | null;
  cloudUpgrade?: boolean;
  waiting?: number;
  showsPill?: boolean;
  origin?: string;
  [member: string]: unknown;
}

/** The payload after the transformation: error and notice texts, recomputed chip labels. */
export interface PillShown extends PillPayload {
  errorCode?: string;
  noticeCode?: string;
  noticeProblem?: { kind: ProblemKind; label: string };
  noticeTag?: { label: string; kind: 'info' | 'error'; fades: boolean; opensHistory: boolean };
}

export const INITIAL_PILL_STATE: PillPayload = {
  revision: 0,
  phase: 'recording',
  paused: false,
  slot: 'transcription',
  elapsedMs: 0,
  retryAction: 'none',
  progress: 0,
  actions: [],
  closeSeq: 0,
  expanded: false,
  text: '',
  title: '',
  error: '',
  errorShort: '',
  notice: '',
};

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);
const revisionOf = (v: unknown): number => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

/** The payload the page takes in place of `current`, or null to keep `current` (older revision or no object). */
export function acceptPayload(current: PillPayload, incoming: unknown): PillPayload | null {
  if (!isObject(incoming)) return null;
  if (revisionOf(incoming['revision']) < revisionOf(current.revision)) return null;
  return { ...INITIAL_PILL_STATE, ...(incoming as Partial<PillPayload>), revision: revisionOf(incoming['revision']) } as PillPayload;
}

/** A chip's label: a label equal to the id counts as none; then the trimmed label, else the built-in one. */
export function chipLabel(chip: { id: unknown; label?: unknown }, locale: string): string {
  const raw = typeof chip.label === 'string' ? chip.label : '';
  const own = raw === chip.id ? '' : raw.trim();
  if (own !== '') return own;
  if (typeof chip.id === 'string' && Object.hasOwn(PILL_DE, `chip_${chip.id}`)) return pillText(`chip_${chip.id}`, locale);
  return '';
}

/** Texts read one after the other: a full stop closes each one that has no closing mark of its own. */
export function sentences(...parts: string[]): string {
  const said = parts.map((part) => part.trim()).filter((part) => part !== '');
  return said.map((part, i) => (i < said.length - 1 && !/[.!?…]$/.test(part) ? `${part}.` : part)).join(' ');
}

/** The transformation of an accepted payload for display in `locale`. */
export function showPayload(payload: PillPayload, locale: string): PillShown {
  const shown: PillShown = { ...payload };
  const code = typeof payload.error === 'string' ? payload.error : '';
  delete shown.errorCode;
  if (code !== '') shown.errorCode = code;
  // The practice card discards its failed run, recording and all: its text stops before the
  // promise that the recording is kept.
  const practice = payload.origin === 'practice';
  shown.error = code === '' ? '' : practice ? firstSentence(longTextForCode(code)) : longTextForCode(code);
  shown.errorShort = code === '' ? '' : shortTextForCode(code);
  const noticeCode = typeof payload.notice === 'string' ? payload.notice.trim() : '';
  delete shown.noticeCode;
  delete shown.noticeProblem;
  delete shown.noticeTag;
  const entry = noticeCode !== '' && Object.hasOwn(PILL_NOTICES, noticeCode) ? PILL_NOTICES[noticeCode] : undefined;
  if (noticeCode !== '') shown.noticeCode = noticeCode;
  shown.notice = entry ? pillText(`notice_${entry.text}`, locale) : '';
  if (entry?.problem) shown.noticeProblem = { kind: entry.problem, label: pillText(`noticeProblem_${entry.text}`, locale) };
  const tag: NoticeTag | undefined = entry?.tag;
  if (entry && tag) shown.noticeTag = { label: pillText(`noticeTag_${entry.text}`, locale), kind: tag.kind, fades: tag.fades, opensHistory: tag.opensHistory };
  else if (entry?.problem) shown.noticeTag = { label: shown.noticeProblem!.label, kind: 'error', fades: true, opensHistory: false };
  const actions = Array.isArray(payload.actions) ? payload.actions : [];
  shown.actions = actions.filter(isObject).map((chip) => ({
    id: chip['id'],
    label: chipLabel(chip as { id: unknown; label?: unknown }, locale),
    applied: chip['applied'] === true,
    busy: chip['busy'] === true,
  }));
  return shown;
}

export interface PillFlags {
  hovered: boolean;
  opened: boolean;
  chipPressed: boolean;
  /** The dictation id current when the pill was hidden ("" for none), or null when not hidden. */
  hiddenDictation: string | null;
  clickMode: boolean;
}

export const INITIAL_FLAGS: PillFlags = { hovered: false, opened: false, chipPressed: false, hiddenDictation: null, clickMode: false };

export type StatusKind = 'success' | 'copy' | 'sent' | 'notInserted' | 'none' | ProblemKind;
export interface ErrorAction {
  label: string;
  intent: { kind: string; target?: string };
}

export interface PillDerived {
  phase: PillPhase;
  busyChip: PillChip | null;
  busy: boolean;
  chosenChip: PillChip | null;
  pillOffer: boolean;
  collapsed: boolean;
  copyable: boolean;
  cloudOffer: boolean;
  rest: boolean;
  shownTitle: string;
  statusKind: StatusKind;
  statusLabel: string;
  /** The error's buttons; none outside the error phase. */
  errorActions: ErrorAction[];
  waitingLabel: string | null;
  asleep: boolean;
  chipsPresent: boolean;
  workingLabel: string;
}

export function pillPhaseOf(value: unknown): PillPhase {
  return value === 'recording' || value === 'processing' || value === 'error' ? value : 'done';
}

/** The first six words; more than six: joined, trailing ".,;:!?…" removed, then "…". */
export function firstWords(text: string): string {
  const words = text.split(/\s+/).filter((w) => w !== '');
  if (words.length <= 6) return words.join(' ');
  return `${words
    .slice(0, 6)
    .join(' ')
    .replace(/[.,;:!?…]+$/u, '')}…`;
}

export function shownTitle(s: PillShown): string {
  const stream = s.titleStream;
  if (isObject(stream) && stream['id'] === s.dictationId && typeof stream['text'] === 'string' && stream['text'] !== '') {
    return stream['text'];
  }
  if (typeof s.title === 'string' && s.title !== '') return s.title;
  return firstWords(typeof s.text === 'string' ? s.text : '');
}

const STEP_KEYS: Readonly<Record<string, string>> = {
  prepare: 'stepPrepare',
  trim: 'stepTrim',
  upload: 'stepUpload',
  transcribe: 'stepTranscribe',
};

export function workingLabel(stageStep: unknown, rewriting: boolean, locale: string): string {
  if (rewriting) return pillText('stepRewrite', locale);
  const step = typeof stageStep === 'string' ? stageStep : 'upload';
  return pillText(STEP_KEYS[step] ?? 'uploading', locale);
}

const RETRYABLE = new Set(['transcribe', 'insert', 'load']);

/**
 * The buttons of an error, in order. A lack of credits offers the way to top up beside the retry:
 * the balance is not known here, and a retry after topping up must work.
 */
export function errorActionsOf(s: PillShown, locale: string): ErrorAction[] {
  const code = s.errorCode ?? '';
  const retry: ErrorAction = { label: pillText('retry', locale), intent: { kind: 'retry' } };
  if (code === 'no_credits') {
    const topUp: ErrorAction = { label: pillText('topUp', locale), intent: { kind: 'openApp' } };
    return RETRYABLE.has(s.retryAction) ? [topUp, retry] : [topUp];
  }
  if (RETRYABLE.has(s.retryAction) && code !== 'unauthorized') return [retry];
  if (code === 'unauthorized') return [{ label: pillText('signIn', locale), intent: { kind: 'openApp', target: 'account' } }];
  if (isNoMicrophoneCode(code)) return [{ label: pillText('openSettings', locale), intent: { kind: 'openApp', target: 'recording' } }];
  return [{ label: pillText('open', locale), intent: { kind: 'openApp' } }];
}

export function waitingLabelOf(waiting: unknown, locale: string): string | null {
  if (typeof waiting !== 'number' || !Number.isFinite(waiting)) return null;
  if (waiting === 1) return pillText('waitingOne', locale);
  if (waiting > 1) return pillText('waitingMany', locale).replace('{n}', String(waiting));
  return null;
}

/**
 * Asleep: the dictation hidden is still the one shown, or the core keeps the pill closed. A state
 * without a dictation (a recording that could not start) is a new one each time, never the hidden
 * one: the pill is hidden with no dictation at every start, and it would sleep through the failure.
 */
export function isAsleep(s: PillShown, hiddenDictation: string | null): boolean {
  const hasOffer = isObject(s.deliveryOffer);
  const id = typeof s.dictationId === 'string' ? s.dictationId : '';
  return ((hiddenDictation !== null && id !== '' && hiddenDictation === id) || s.showsPill === false) && !hasOffer;
}

export function derive(s: PillShown, flags: PillFlags, locale: string): PillDerived {
  const phase = pillPhaseOf(s.phase);
  const busyChip = s.actions.find((c) => c.busy) ?? null;
  const busy = busyChip !== null;
  const chosenChip = phase === 'error' ? null : (busyChip ?? s.actions.find((c) => c.applied) ?? null);
  const offer = isObject(s.deliveryOffer) ? s.deliveryOffer : null;
  const pillOffer = offer !== null && offer.scope === 'pill';
  const open = flags.clickMode ? flags.opened : flags.hovered;
  const collapsed = (!open || flags.chipPressed) && offer === null;
  const text = typeof s.text === 'string' ? s.text : '';
  const copyable = phase === 'done' && text !== '' && !busy;
  const cloudOffer = copyable && s.cloudUpgrade === true && typeof s.dictationId === 'string' && s.dictationId !== '' && !pillOffer;
  const rest = collapsed && (phase === 'processing' || (phase === 'done' && s.delivery !== 'notInserted'));
  let statusKind: StatusKind = 'none';
  if (s.noticeProblem) statusKind = s.noticeProblem.kind;
  else if (s.delivery === 'inserted') statusKind = 'success';
  else if (s.delivery === 'copied') statusKind = 'copy';
  else if (s.delivery === 'sent') statusKind = 'sent';
  else if (s.delivery === 'notInserted') statusKind = 'notInserted';
  let statusLabel = '';
  if (s.noticeProblem) statusLabel = s.noticeProblem.label;
  else if (statusKind === 'success') statusLabel = pillText('inserted', locale);
  else if (statusKind === 'copy') statusLabel = pillText('copied', locale);
  else if (statusKind === 'sent') statusLabel = pillText('sent', locale);
  else if (statusKind === 'notInserted') {
    statusLabel = s.noticeCode === 'insert_no_target' || s.noticeCode === 'insert_unavailable' ? s.notice : pillText('notInserted', locale);
  }
  const chipsPresent = (phase === 'recording' || phase === 'processing' || phase === 'done') && s.actions.length > 0 && (offer === null || pillOffer);
  return {
    phase,
    busyChip,
    busy,
    chosenChip,
    pillOffer,
    collapsed,
    copyable,
    cloudOffer,
    rest,
    shownTitle: shownTitle(s),
    statusKind,
    statusLabel,
    errorActions: phase === 'error' ? errorActionsOf(s, locale) : [],
    waitingLabel: waitingLabelOf(s.waiting, locale),
    asleep: isAsleep(s, flags.hiddenDictation),
    chipsPresent,
    workingLabel: workingLabel(s.stageStep, phase === 'done' && busy, locale),
  };
}

/** "m:ss" of whole seconds; negative counts as 0. */
export function formatElapsed(ms: unknown): string {
  const total = Math.floor(Math.max(0, typeof ms === 'number' && Number.isFinite(ms) ? ms : 0) / 1000);
  return `${Math.floor(total / 60)}:${String(total % 60).padStart(2, '0')}`;
}

/** The fresh key: the dictation id (or "") and whether the page is asleep. */
export const freshKey = (s: PillShown, asleep: boolean): string => `${typeof s.dictationId === 'string' ? s.dictationId : ''}:${asleep ? 'asleep' : 'awake'}`;

/** Bar i of `bars` takes the maximum of its share of the 16 bands, clamped to [0, 1]; 0 while paused. */
export function levelTargets(levels: unknown, bars: number, paused: boolean): number[] {
  const bands = Array.isArray(levels) ? levels : [];
  const out: number[] = [];
  for (let i = 0; i < bars; i++) {
    if (paused) {
      out.push(0);
      continue;
    }
    const from = Math.floor((i * 16) / bars);
    const to = Math.max(from + 1, Math.floor(((i + 1) * 16) / bars));
    let top = 0;
    for (let b = from; b < to; b++) {
      const v = bands[b];
      if (typeof v === 'number' && Number.isFinite(v)) top = Math.max(top, v);
    }
    out.push(Math.min(1, Math.max(0, top)));
  }
  return out;
}

export interface BarMotion {
  smoothed: number;
  height: number;
}

/** One frame of a level bar: the smoothed value, shaped by the power 0.7, eased into the drawn height. */
export function stepBar(bar: BarMotion, target: number, dtSeconds: number): BarMotion {
  const dt = Math.min(0.1, Math.max(0, dtSeconds));
  let smoothed = bar.smoothed;
  if (Math.abs(target - smoothed) < 0.002) smoothed = target;
  else smoothed = target + (smoothed - target) * Math.pow(0.7, dt * 60);
  const shown = Math.pow(Math.max(0, smoothed), 0.7);
  let height = bar.height;
  if (Math.abs(shown - height) < 0.002) height = shown;
  else height += (shown - height) * Math.min(1, dt / 0.08);
  return { smoothed, height };
}

export const barSettled = (bar: BarMotion, target: number): boolean =>
  bar.smoothed === target && Math.abs(bar.height - Math.pow(Math.max(0, target), 0.7)) < 1e-9;
