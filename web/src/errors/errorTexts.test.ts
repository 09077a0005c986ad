// Error texts: codes, command error values, network failures and the wording fragments.
import { beforeAll, describe, expect, it } from 'vitest';
import { setLocale, text } from '../i18n/locale';
import { TimeoutError } from '../net/errors';
import {
  apiKeySaveFailureText,
  failureText,
  isMissingCommand,
  setFailureDetailLog,
  displayedFailureText,
  errorText,
  fileImportText,
  firstSentence,
  isOfflineLike,
  localModelErrorText,
  longTextForCode,
  shortErrorText,
  shortFailureText,
  shortTextForCode,
} from './errorTexts';

beforeAll(() => setLocale('en'));
const t = text;

describe('codes', () => {
  it.each([
    ['rate_limited', 'dictationErrorRateLimited', 'dictationShortRateLimited'],
    ['service_unreachable', 'dictationErrorServiceUnreachable', 'dictationShortOffline'],
    ['keyring_unavailable', 'dictationErrorKeyringUnavailable', 'dictationShortKeyringUnavailable'],
    ['insert_failed', 'typingInsertStatusFailed', 'dictationShortInsertFailed'],
    ['file_too_large', 'typingFileTooLarge', 'dictationShortInternal'],
    ['audio_too_long', 'dictationErrorAudioTooLong', 'dictationShortAudioTooLong'],
    ['disk_full', 'dictationErrorDiskFull', 'dictationShortDiskFull'],
    ['audio_unavailable', 'dictationErrorAudioUnavailable', 'dictationShortAudioUnavailable'],
    ['recording:Input device lost', 'dictationErrorMicrophoneLost', 'dictationShortMicrophoneLost'],
    ['recording:no signal from the microphone', 'dictationErrorMicrophoneSilent', 'dictationShortMicrophoneSilent'],
    ['recording:capture stream failed', 'dictationErrorMicrophoneUnusable', 'dictationShortRecordingFailed'],
    ['recording:', 'dictationErrorRecordingFailed', 'dictationShortRecordingFailed'],
    ['recording:No space left on device (os error 28)', 'dictationErrorRecordingDiskFull', 'dictationShortDiskFull'],
    ['recording:database or disk is full', 'dictationErrorRecordingDiskFull', 'dictationShortDiskFull'],
    ['recording:device open timed out', 'dictationErrorMicrophoneTimeout', 'dictationShortTimeout'],
    ['something_new', 'dictationErrorInternal', 'dictationShortInternal'],
    ['no_credits', 'dictationErrorNoCredits', 'dictationShortNoCredits'],
  ])('%s', (code, long, short) => {
    expect(longTextForCode(code)).toBe(t(long));
    expect(shortTextForCode(code)).toBe(t(short));
  });

  // A service that answered with a failure (5xx) is no lost connection, and a refusal for lack
  // of credits is no failed transcription that a retry could mend.
  it.each([
    ['provider_failed', 'en', 'The transcription service has a problem right now. The recording is kept — try again in a moment.', 'Service problem'],
    [
      'provider_failed',
      'de',
      'Der Transkriptionsdienst hat gerade ein Problem. Die Aufnahme bleibt erhalten — versuche es gleich noch einmal.',
      'Dienst gestört',
    ],
    ['no_credits', 'en', 'Your credits are used up. Top up your balance, then transcribe again. The recording is kept.', 'Out of credits'],
    ['no_credits', 'de', 'Dein Guthaben ist aufgebraucht. Lade auf und transkribiere dann erneut. Die Aufnahme bleibt erhalten.', 'Kein Guthaben'],
  ] as const)('%s in %s says what happened', (code, language, long, short) => {
    setLocale(language);
    try {
      expect(longTextForCode(code)).toBe(long);
      expect(shortTextForCode(code)).toBe(short);
      expect(longTextForCode(code)).not.toMatch(/^Offline/);
    } finally {
      setLocale('en');
    }
  });

  it('maps file import codes, unknown ones to the unreadable text', () => {
    expect(fileImportText('audio_too_long')).toBe(t('typingFileTooLong'));
    expect(fileImportText('audio_too_short')).toBe(t('typingFileNoSpeech'));
    expect(fileImportText('zip_bomb')).toBe(t('typingFileUnreadable'));
  });

  it('shows the text of the code, whole and in the interface language, and logs the raw message once', () => {
    const logged: string[] = [];
    setFailureDetailLog((m) => logged.push(m));
    const raw = 'Failure when receiving data from the peer: Recv failure: Connection reset by peer';
    expect(displayedFailureText(null, 'x')).toBe('');
    expect(shortFailureText('', 'x')).toBe('');
    expect(displayedFailureText('rate_limited', '  ')).toBe(t('dictationErrorRateLimited'));
    expect(displayedFailureText('rate_limited', 'Server says no')).toBe(t('dictationErrorRateLimited'));
    expect(shortFailureText('rate_limited', 'Server says no.')).toBe(t('dictationShortRateLimited'));
    expect(displayedFailureText('internal', raw)).toBe(t('dictationErrorInternal'));
    expect(shortFailureText('internal', raw)).toBe(t('dictationShortInternal'));
    expect(shortFailureText('weird_code', '')).toBe(t('dictationShortInternal'));
    expect(logged).toEqual(['failure rate_limited: Server says no', 'failure rate_limited: Server says no.', `failure internal: ${raw}`]);
    // Drawn again and again, the same failure is logged once.
    displayedFailureText('internal', raw);
    expect(logged.length).toBe(3);
    setFailureDetailLog((m) => console.warn(m));
  });

  it("in German, the core's English details never reach the screen", () => {
    setLocale('de');
    try {
      const cases: Array<[string, string, string]> = [
        ['internal', 'The transcription service returned an error.', 'Übertragung fehlgeschlagen'],
        ['service_unreachable', 'The Orvi service did not answer the session refresh', 'Keine Verbindung'],
        ['keyring_unavailable', 'The keyring holding the credential is locked.', 'Schlüsselbund nicht verfügbar'],
        ['recording:No space left on device (os error 28)', '', 'Speicher voll'],
        ['byok_unreachable', 'Failure when receiving data from the peer', 'Anbieter nicht erreichbar'],
      ];
      for (const [code, message, short] of cases) {
        expect(shortFailureText(code, message)).toBe(short);
        const long = displayedFailureText(code, message);
        expect(long).toBe(longTextForCode(code));
        expect(long).not.toMatch(/\b(the|service|failure|device)\b/i);
      }
      expect(longTextForCode('recording:No space left on device (os error 28)')).toBe(
        'Der Speicher ist voll, daher konnte die Aufnahme nicht gesichert werden. Schaffe Platz und versuche es erneut.',
      );
    } finally {
      setLocale('en');
    }
  });

  it('cuts a long first sentence to 79 characters and an ellipsis', () => {
    const long = 'a'.repeat(100);
    expect(firstSentence(long)).toBe(`${'a'.repeat(79)}…`);
    expect(firstSentence('  Two\n sentences!  Here.')).toBe('Two sentences!');
    expect(firstSentence('Version 2.1 failed')).toBe('Version 2.1 failed');
  });
});

describe('error values', () => {
  it.each<[unknown, string, string]>([
    [{ code: 'rate_limited', message: 'Too many', retryable: true }, 'dictationErrorRateLimited', 'dictationShortRateLimited'],
    ['rate_limited', 'dictationErrorRateLimited', 'dictationShortRateLimited'],
    [new Error('RATE_LIMITED'), 'dictationErrorRateLimited', 'dictationShortRateLimited'],
    [{ code: 'auth-unavailable' }, 'dictationErrorOffline', 'dictationShortOffline'],
    [new TimeoutError(), 'dictationErrorInternal', 'dictationShortInternal'],
    [new Error('request timed out'), 'dictationErrorTimeout', 'dictationShortTimeout'],
    [new TypeError('Failed to fetch'), 'dictationErrorOffline', 'dictationShortOffline'],
    ['No input device available', 'dictationErrorInternal', 'dictationShortNoMicrophone'],
    [Object.assign(new Error('x'), { name: 'StyleNoteInvalidError' }), 'dictationErrorInvalidStyleNote', 'dictationShortInternal'],
    [null, 'dictationErrorInternal', 'dictationShortInternal'],
  ])('%j', (error, long, short) => {
    expect(errorText(error)).toBe(t(long));
    expect(shortErrorText(error)).toBe(t(short));
  });

  it.each<[unknown, string]>([
    ['local_requires_sign_in', 'localRequiresSignIn'],
    [new Error('Nicht genug freier Speicher'), 'localModelErrorStorage'],
    ['Modelldownload konnte nicht gespeichert werden: No space left on device (os error 28)', 'localModelErrorStorage'],
    [new Error('SHA256 stimmt nicht'), 'localModelErrorVerify'],
    ['Modelldownload ist unvollständig', 'localModelErrorDownload'],
    ['Disk on fire', 'localModelErrorFailed'],
  ])('local model failure %j', (error, key) => {
    expect(localModelErrorText(error)).toBe(t(key));
  });

  it.each<[unknown, boolean, boolean]>([
    [new Error('boom'), true, false],
    [new Error('boom'), false, true],
    [{ code: 'byok_unreachable' }, true, true],
    [{ code: 'ECONNRESET' }, true, true],
    ['HTTP_503 from gateway', true, true],
    [new TimeoutError(), true, true],
    ['provider unreachable', true, true],
    [{ code: 'rate_limited', message: 'slow down' }, true, false],
  ])('isOfflineLike(%j, online %s) is %s', (error, online, expected) => {
    expect(isOfflineLike(error, online)).toBe(expected);
  });
});

describe('failures that must not reach a screen as they are', () => {
  it("a command the program lacks shows the action's generic text and logs the detail", () => {
    const logged: string[] = [];
    setFailureDetailLog((m) => logged.push(m));
    expect(failureText('command list_microphones not found', 'microphoneListFailed')).toBe('The microphones could not be listed.');
    expect(failureText(new Error('command owner_intent not found'), 'dictationErrorRecordingFailed')).toBe(t('dictationErrorRecordingFailed'));
    expect(logged).toEqual([
      'The microphones could not be listed. (command list_microphones not found)',
      `${t('dictationErrorRecordingFailed')} (command owner_intent not found)`,
    ]);
    // The core's own failure texts are meant for the user and stay.
    expect(failureText('A recording is already active.', 'dictationErrorRecordingFailed')).toBe('A recording is already active.');
    expect(logged.length).toBe(2);
    for (const [value, missing] of [
      ['command x not found', true],
      [{ message: 'command x_y not found' }, true],
      ['the command x not found', false],
      ['command not found', false],
      ['command x not found.', false],
    ] as const) {
      expect(isMissingCommand(value), JSON.stringify(value)).toBe(missing);
    }
  });

  it('an API key that cannot be saved names the keyring where that is the cause', () => {
    const keyring = t('apiKeySaveKeyringUnavailable');
    expect(apiKeySaveFailureText('The keyring holding the credential is locked.')).toBe(keyring);
    expect(apiKeySaveFailureText('The credential store is not available. (no D-Bus session)')).toBe(keyring);
    expect(apiKeySaveFailureText('command set_provider_api_key not found')).toBe(t('apiKeySaveFailed'));
    expect(t('apiKeySaveFailed')).toBe('Could not save the API key. Check your permissions and try again.');
    setLocale('de');
    expect(t('apiKeySaveFailed')).toBe('Der API-Schlüssel konnte nicht gespeichert werden. Prüfe die Berechtigungen und versuche es erneut.');
    expect(apiKeySaveFailureText('The keyring holding the credential is locked.')).toMatch(/^Das Speichern des API-Schlüssels braucht den Schlüsselbund/);
    setLocale('en');
  });
});
