// What the compact pill shows and does in each phase: the model its springs follow, and for the
// anchor, the centre and the second button their names (tooltip and accessible name alike) and
// what a click does. Pure: the component only renders it and sends the intents.

import { isNoMicrophoneCode } from '../errors/errorTexts';
import { pillText } from '../i18n/pillTexts';
import type { MiniModel, MiniPhase, Glyph } from './miniModel';
import type { PillDerived, PillShown } from './pillState';

export type MiniIntent = { kind: string; [member: string]: unknown };
/** A click: send an intent, toggle the chip row, or nothing. */
export type MiniAction = { kind: 'intent'; intent: MiniIntent } | { kind: 'toggle' } | { kind: 'none' };

export interface MiniButton {
  /** Tooltip and accessible name; empty for a part that is not a control in this phase. */
  name: string;
  action: MiniAction;
  disabled: boolean;
}

export type SecondRole = 'cancel' | 'retry' | 'badge' | 'hidden';

export interface MiniContent {
  model: MiniModel;
  chipsAvailable: boolean;
  anchor: MiniButton;
  /** The centre is a control only while recording with chips available. */
  centre: MiniButton | null;
  second: MiniButton & { role: SecondRole };
  autoCloseMs: number | null;
}

const RETRYABLE = new Set(['transcribe', 'insert', 'load']);
const NONE: MiniAction = { kind: 'none' };
const TOGGLE: MiniAction = { kind: 'toggle' };
const send = (intent: MiniIntent): MiniAction => ({ kind: 'intent', intent });
const isObject = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);

/**
 * The compact pill for one payload. `previousGlyph` is the glyph of the last render: it stays
 * while no new one applies (recording and processing show none of their own).
 */
export function miniContent(s: PillShown, d: PillDerived, above: boolean, previousGlyph: Glyph, locale: string): MiniContent {
  const t = (key: string) => pillText(key, locale);
  const offer = isObject(s.deliveryOffer) ? s.deliveryOffer : null;
  const chipsAvailable = d.phase !== 'error' && s.actions.length > 0 && (offer === null || offer['scope'] === 'pill');
  const phase: MiniPhase = d.phase === 'recording' ? 'recording' : d.phase === 'processing' ? 'processing' : 'result';
  const code = s.errorCode ?? '';
  // Out of credits, the anchor opens the app to top up and the second button retries.
  const retry = d.phase === 'error' && RETRYABLE.has(s.retryAction) && code !== 'unauthorized';
  const bare = d.phase === 'done' && s.recognitionSource === 'local';
  let glyph: Glyph = previousGlyph;
  if (d.phase === 'done') glyph = s.delivery === 'copied' || s.delivery === 'notInserted' ? 'copy' : 'check';
  else if (d.phase === 'error') glyph = 'warning';
  const model: MiniModel = {
    phase,
    second: retry || bare,
    fail: d.phase === 'error' || (d.phase === 'done' && s.delivery === 'notInserted' && !d.cloudOffer),
    retry,
    bare,
    busy: d.phase === 'done' && d.busy,
    glyph,
    marked: d.phase === 'recording' && d.chosenChip !== null,
    chips: chipsAvailable ? s.actions.length + 1 : 0,
    above,
  };

  let anchor: MiniButton;
  if (d.phase === 'recording') {
    anchor = { name: t('stop'), action: send({ kind: 'stop' }), disabled: false };
  } else if (d.phase === 'processing') {
    anchor = { name: chipsAvailable ? t('chips') : t('uploading'), action: chipsAvailable ? TOGGLE : NONE, disabled: false };
  } else if (d.phase === 'done') {
    const text = typeof s.text === 'string' ? s.text : '';
    const delivered =
      s.delivery === 'notInserted'
        ? t('copy')
        : s.delivery === 'copied'
          ? t('copied')
          : s.delivery === 'sent'
            ? t('sent')
            : s.delivery === 'inserted'
              ? t('inserted')
              : '';
    const name = d.cloudOffer
      ? t('cloudUpgrade')
      : [s.notice !== '' ? s.notice : delivered, d.shownTitle].filter((part) => part !== '').join(' — ') || t('done');
    let action: MiniAction;
    if (d.cloudOffer) action = send({ kind: 'cloudUpgrade', dictationId: s.dictationId });
    else if (s.delivery === 'notInserted' || !chipsAvailable) action = text !== '' ? send({ kind: 'copy' }) : NONE;
    else action = TOGGLE;
    anchor = { name, action, disabled: false };
  } else {
    anchor = {
      name: s.error || s.errorShort,
      action: send(
        code === 'unauthorized'
          ? { kind: 'openApp', target: 'account' }
          : isNoMicrophoneCode(code)
            ? { kind: 'openApp', target: 'recording' }
            : { kind: 'openApp' },
      ),
      disabled: false,
    };
  }

  const centre: MiniButton | null = d.phase === 'recording' && chipsAvailable ? { name: t('chips'), action: TOGGLE, disabled: false } : null;

  let second: MiniButton & { role: SecondRole };
  if (d.phase === 'recording') second = { role: 'cancel', name: t('cancelEsc'), action: send({ kind: 'cancel' }), disabled: false };
  else if (d.phase === 'processing') second = { role: 'cancel', name: t('cancel'), action: send({ kind: 'cancel' }), disabled: false };
  else if (retry) second = { role: 'retry', name: t('retry'), action: send({ kind: 'retry' }), disabled: false };
  else if (bare) {
    // The local-result badge: a button for the pill's offer or for the cloud upgrade.
    const action = d.pillOffer
      ? send({ kind: 'acceptDelivery', dictationId: offer?.['dictationId'] })
      : d.cloudOffer
        ? send({ kind: 'cloudUpgrade', dictationId: s.dictationId })
        : NONE;
    second = { role: 'badge', name: t('localResult'), action, disabled: action.kind === 'none' || d.busy };
  } else second = { role: 'hidden', name: '', action: NONE, disabled: true };

  const ms = s.autoCloseMs;
  const autoCloseMs = typeof ms === 'number' && Number.isFinite(ms) && ms > 0 && (d.phase === 'error' || (d.phase === 'done' && !d.busy)) ? ms : null;

  return { model, chipsAvailable, anchor, centre, second, autoCloseMs };
}
