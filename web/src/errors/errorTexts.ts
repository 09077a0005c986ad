// Texts for failures: failure codes of the dictation state and history, error values of
// rejected commands (a text or a record with `code`) and network failures of the page's own
// requests, each as a long text (notices, history) or a short one (pill, compact places).
// Some core failures are recognised by fragments of their wording. The functions never fail.

import { text } from '../i18n/locale';

/** Known failure codes → [long key, short key]. */
const KNOWN: Readonly<Record<string, readonly [string, string]>> = {
  unauthorized: ['dictationErrorUnauthorized', 'dictationShortUnauthorized'],
  no_credits: ['dictationErrorNoCredits', 'dictationShortNoCredits'],
  audio_too_long: ['dictationErrorAudioTooLong', 'dictationShortAudioTooLong'],
  audio_too_short: ['dictationErrorAudioTooShort', 'dictationShortAudioTooShort'],
  unsupported_format: ['dictationErrorUnsupportedFormat', 'dictationShortUnsupportedFormat'],
  no_speech: ['dictationErrorNoSpeech', 'dictationShortNoSpeech'],
  provider_failed: ['dictationErrorProviderFailed', 'dictationShortProviderFailed'],
  rate_limited: ['dictationErrorRateLimited', 'dictationShortRateLimited'],
  request_in_progress: ['dictationErrorRequestInProgress', 'dictationShortRequestInProgress'],
  request_conflict: ['dictationErrorRequestConflict', 'dictationShortRequestConflict'],
  result_uncertain: ['dictationErrorResultUncertain', 'dictationShortResultUncertain'],
  invalid_style_note: ['dictationErrorInvalidStyleNote', 'dictationShortInvalidStyleNote'],
  internal: ['dictationErrorInternal', 'dictationShortInternal'],
  byok_incomplete: ['dictationErrorByokIncomplete', 'dictationShortByokIncomplete'],
  byok_key_invalid: ['dictationErrorByokKeyInvalid', 'dictationShortByokKeyInvalid'],
  byok_model_missing: ['dictationErrorByokModelMissing', 'dictationShortByokModelMissing'],
  byok_endpoint_invalid: ['dictationErrorByokEndpointInvalid', 'dictationShortByokEndpointInvalid'],
  byok_unreachable: ['dictationErrorByokUnreachable', 'dictationShortByokUnreachable'],
  byok_response_invalid: ['dictationErrorByokResponseInvalid', 'dictationShortByokResponseInvalid'],
  byok_quota_exhausted: ['dictationErrorByokQuotaExhausted', 'dictationShortByokQuotaExhausted'],
  byok_endpoint_not_found: ['dictationErrorByokEndpointNotFound', 'dictationShortByokEndpointNotFound'],
  byok_format_rejected: ['dictationErrorByokFormatRejected', 'dictationShortByokFormatRejected'],
};

/** Further codes with texts of their own → [long key, short key]. */
const FURTHER: Readonly<Record<string, readonly [string, string]>> = {
  offline_model_missing: ['dictationErrorOfflineModelMissing', 'dictationShortOffline'],
  interrupted: ['dictationErrorInterrupted', 'dictationShortInterrupted'],
  disk_full: ['dictationErrorDiskFull', 'dictationShortDiskFull'],
  audio_unavailable: ['dictationErrorAudioUnavailable', 'dictationShortAudioUnavailable'],
  service_unreachable: ['dictationErrorServiceUnreachable', 'dictationShortOffline'],
  keyring_unavailable: ['dictationErrorKeyringUnavailable', 'dictationShortKeyringUnavailable'],
  insert_unavailable: ['typingInsertUnsafe', 'typingInsertUnsafeShort'],
  insert_no_target: ['typingInsertNoTargetClipboardPreserved', 'typingInsertNoTargetPreservedShort'],
  insert_failed: ['typingInsertStatusFailed', 'dictationShortInsertFailed'],
  history_unavailable: ['typingHistoryLoadFailed', 'dictationShortHistoryUnavailable'],
};

const FILE_IMPORT: Readonly<Record<string, string>> = {
  file_too_large: 'typingFileTooLarge',
  file_too_long: 'typingFileTooLong',
  audio_too_long: 'typingFileTooLong',
  import_preview_expired: 'typingImportExpired',
  file_unsupported: 'typingFileUnsupported',
  file_unreadable: 'typingFileUnreadable',
  audio_too_short: 'typingFileNoSpeech',
};

/** The network failure codes of the page's requests (shared with the network layer). */
export const NETWORK_ERROR_CODES: readonly string[] = ['ECONNRESET', 'ECONNREFUSED', 'ETIMEDOUT', 'ENETUNREACH', 'EAI_AGAIN', 'EHOSTUNREACH'];

const RECORDING_PREFIX = 'recording:';
const has = (table: object, key: string): boolean => Object.prototype.hasOwnProperty.call(table, key);

// The recorder's own wording of a full disk (ENOSPC, EDQUOT, SQLite's).
const DISK_FULL_FRAGMENTS = ['(os error 28)', '(os error 122)', 'no space left', 'disk quota exceeded', 'database or disk is full'];
const isDiskFull = (lowered: string): boolean => DISK_FULL_FRAGMENTS.some((f) => lowered.includes(f));

function recordingLongKey(rest: string): string {
  const m = rest.toLowerCase();
  if (m.trim() === '') return 'dictationErrorRecordingFailed';
  if (isDiskFull(m)) return 'dictationErrorRecordingDiskFull';
  if (m.includes('no signal')) return 'dictationErrorMicrophoneSilent';
  if (m.includes('no microphone') || m.includes('is unavailable')) return 'dictationErrorNoMicrophone';
  if (m.includes('microphone configuration') || m.includes('sample format') || m.includes('capture')) return 'dictationErrorMicrophoneUnusable';
  if (m.includes('device') && m.includes('lost')) return 'dictationErrorMicrophoneLost';
  if (m.includes('timed out')) return 'dictationErrorMicrophoneTimeout';
  return 'dictationErrorRecordingFailed';
}

/** Whether a failure code says that no microphone could be found (the recording settings pick one). */
export function isNoMicrophoneCode(code: string): boolean {
  return code.startsWith(RECORDING_PREFIX) && recordingLongKey(code.slice(RECORDING_PREFIX.length)) === 'dictationErrorNoMicrophone';
}

export function fileImportText(code: string): string {
  return text(has(FILE_IMPORT, code) ? (FILE_IMPORT[code] as string) : 'typingFileUnreadable');
}

export function longTextForCode(code: string): string {
  if ((code.startsWith('file_') || code.startsWith('import_')) && has(FILE_IMPORT, code)) return fileImportText(code);
  if (has(FURTHER, code)) return text((FURTHER[code] as readonly [string, string])[0]);
  if (code.startsWith(RECORDING_PREFIX)) return text(recordingLongKey(code.slice(RECORDING_PREFIX.length)));
  if (has(KNOWN, code)) return text((KNOWN[code] as readonly [string, string])[0]);
  return text('dictationErrorInternal');
}

/** A recording failure's short text: the recorder's wording as `shortErrorText` reads it, else "Recording failed". */
function recordingShortText(rest: string): string {
  const m = rest.toLowerCase();
  if (isDiskFull(m)) return text('dictationShortDiskFull');
  const short = shortErrorText(rest);
  return short === text('dictationShortInternal') ? text('dictationShortRecordingFailed') : short;
}

export function shortTextForCode(code: string): string {
  if (has(FURTHER, code)) return text((FURTHER[code] as readonly [string, string])[1]);
  if (code.startsWith(RECORDING_PREFIX)) return recordingShortText(code.slice(RECORDING_PREFIX.length));
  if (has(KNOWN, code)) return text((KNOWN[code] as readonly [string, string])[1]);
  return text('dictationShortInternal');
}

const isBlank = (value: string | null | undefined): boolean => value === null || value === undefined || value.trim() === '';

/**
 * The long text of a stored failure: always the text of its code in the interface's language.
 * The stored message is the core's or a library's own wording (English, raw); it goes to the
 * log, once per code and message.
 */
export function displayedFailureText(code: string | null | undefined, message?: string | null): string {
  if (isBlank(code)) return '';
  logFailureDetail(code as string, message);
  return longTextForCode(code as string);
}

/** The message cut after its first sentence; longer than 80 characters, 79 and "…". */
export function firstSentence(message: string): string {
  const flat = message.replace(/\s+/g, ' ').trim();
  const end = /[.!?](?= |$)/.exec(flat);
  const sentence = end === null ? flat : flat.slice(0, end.index + 1);
  const chars = [...sentence];
  return chars.length > 80 ? `${chars.slice(0, 79).join('').trimEnd()}…` : sentence;
}

/** The short text of a failure: the text of its code; the message goes to the log as above. */
export function shortFailureText(code: string | null | undefined, message?: string | null): string {
  if (isBlank(code)) return '';
  logFailureDetail(code as string, message);
  return shortTextForCode(code as string);
}

function messageOf(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (typeof error === 'object' && error !== null && typeof (error as { message?: unknown }).message === 'string')
    return (error as { message: string }).message;
  return String(error);
}
function codeOf(error: unknown): string | null {
  if (typeof error !== 'object' || error === null) return null;
  const code = (error as { code?: unknown }).code;
  return typeof code === 'string' ? code : null;
}
function nameOf(error: unknown): string | null {
  if (typeof error !== 'object' || error === null) return null;
  const name = (error as { name?: unknown }).name;
  return typeof name === 'string' ? name : null;
}
/** The known code an error value carries, as `code` or as its whole lower-cased message. */
function knownCodeOf(error: unknown): string | null {
  const code = codeOf(error);
  if (code !== null && has(KNOWN, code)) return code;
  const lowered = messageOf(error).toLowerCase();
  return has(KNOWN, lowered) ? lowered : null;
}

export function errorText(error: unknown): string {
  if (nameOf(error) === 'StyleNoteInvalidError') return longTextForCode('invalid_style_note');
  if (codeOf(error) === 'auth-unavailable') return text('dictationErrorOffline');
  const known = knownCodeOf(error);
  if (known !== null) return longTextForCode(known);
  const m = messageOf(error).toLowerCase();
  if (m.includes('timeout') || m.includes('timed out')) return text('dictationErrorTimeout');
  if (m.includes('network') || m.includes('fetch') || m.includes('offline')) return text('dictationErrorOffline');
  return text('dictationErrorInternal');
}

export function shortErrorText(error: unknown): string {
  if (codeOf(error) === 'auth-unavailable') return text('dictationShortOffline');
  const known = knownCodeOf(error);
  if (known !== null) return shortTextForCode(known);
  const m = messageOf(error).toLowerCase();
  if (m.includes('timeout') || m.includes('timed out')) return text('dictationShortTimeout');
  if (m.includes('network') || m.includes('offline') || m.includes('failed to fetch')) return text('dictationShortOffline');
  if (m.includes('no signal')) return text('dictationShortMicrophoneSilent');
  if (m.includes('no input device') || m.includes('no microphone')) return text('dictationShortNoMicrophone');
  if (m.includes('device') && m.includes('lost')) return text('dictationShortMicrophoneLost');
  return text('dictationShortInternal');
}

export function localModelErrorText(error: unknown): string {
  const whole = typeof error === 'string' ? error : `${messageOf(error)} ${codeOf(error) ?? ''}`;
  if (whole.includes('local_requires_sign_in')) return text('localRequiresSignIn');
  const m = messageOf(error).toLowerCase();
  if (m.includes('freier speicher') || m.includes('(os error 28)')) return text('localModelErrorStorage');
  if (['sha256', 'katalogeintrag', 'modelldownload ist zu gross'].some((f) => m.includes(f))) return text('localModelErrorVerify');
  if (
    [
      'modelldownload fehlgeschlagen',
      'modelldownload wurde unterbrochen',
      'modelldownload antwortete',
      'modelldownload ist unvollst',
      'fortsetzungsbereich',
    ].some((f) => m.includes(f))
  )
    return text('localModelErrorDownload');
  return text('localModelErrorFailed');
}

/** Whether a failure looks like a missing network; `online` is the page's own report. */
export function isOfflineLike(error: unknown, online: boolean = typeof navigator === 'undefined' || navigator.onLine): boolean {
  if (!online) return true;
  const code = codeOf(error);
  if (code === 'auth-unavailable' || code === 'byok_unreachable') return true;
  const m = messageOf(error).toLowerCase();
  if (['offline', 'network', 'fetch', 'timeout', 'timed out', 'unreachable'].some((f) => m.includes(f))) return true;
  if (['http_502', 'http_503', 'http_504'].some((p) => m.startsWith(p))) return true;
  if (nameOf(error) === 'TimeoutError') return true;
  return code !== null && NETWORK_ERROR_CODES.includes(code);
}

const MISSING_COMMAND = /^command [A-Za-z0-9_:.-]+ not found$/;

/** Whether a rejected command says that the program has no such command. */
export function isMissingCommand(error: unknown): boolean {
  return MISSING_COMMAND.test(messageOf(error).trim());
}

type DetailLog = (message: string) => void;
let logDetail: DetailLog = (message) => console.warn(message);
const loggedDetails = new Set<string>();

/** Logs the raw message behind a shown failure text once (views draw the same failure often). */
function logFailureDetail(code: string, message: string | null | undefined): void {
  if (isBlank(message)) return;
  const line = `failure ${code}: ${(message as string).replace(/\s+/g, ' ').trim().slice(0, 500)}`;
  if (loggedDetails.has(line)) return;
  if (loggedDetails.size >= 200) loggedDetails.clear();
  loggedDetails.add(line);
  logDetail(line);
}
/** Where `failureText` records the details it keeps off the screen (tests replace it). */
export function setFailureDetailLog(log: DetailLog): void {
  logDetail = log;
}

/**
 * The text a screen shows for a failed action. A command this program does not have is a
 * developer's fault, never a user's text: it becomes the action's generic text (`genericKey`),
 * and its detail goes to the log. Any other failure keeps its own text.
 */
export function failureText(error: unknown, genericKey: string): string {
  if (!isMissingCommand(error)) return messageOf(error);
  logDetail(`${text(genericKey)} (${messageOf(error)})`);
  return text(genericKey);
}

const KEYRING_FAILURES = ['keyring', 'credential store is not available'];

/** Whether a rejected command failed because the system keyring is locked, missing or silent. */
export function isKeyringFailure(error: unknown): boolean {
  const m = messageOf(error).toLowerCase();
  return KEYRING_FAILURES.some((f) => m.includes(f));
}

/** The notice of a failed API key save: without a usable keyring it says so, as sign-in does. */
export function apiKeySaveFailureText(error: unknown): string {
  const m = messageOf(error).toLowerCase();
  if (isKeyringFailure(m)) return text('apiKeySaveKeyringUnavailable');
  return text('apiKeySaveFailed');
}
