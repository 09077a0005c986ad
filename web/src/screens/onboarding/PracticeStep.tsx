// The practice step: a first dictation with the recording shortcut into a practice field, the
// shortcut recorder, the microphone choice and the outcome of the run.

import { useEffect, useRef, useState } from 'react';
import { operations, type DictationState, type Microphone, type PlatformCapabilities } from '../../bridge';
import { currentLocale, text, translate } from '../../i18n/locale';
import type { Settings } from '../../settings/defaults';
import { displayAccelerator, eventMatchesAccelerator } from '../shortcuts/accelerators';
import { ShortcutRecorder, shortcutsUnavailable as serviceUnavailable, shortcutsUnavailableText, useShortcutRecording } from '../shortcuts/ShortcutRecorder';
import { practiceNeedsSignIn, practiceOutcome, practiceState, type PracticeField } from './steps';
import { failureText } from '../../errors/errorTexts';
import { LegalLinks } from '../signin/SignInForm';
import { LevelMeter, RecordingMeter, StageProgress } from '../typing/LevelMeter';
import { recordingOptions } from '../typing/requests';

const AUTO_ADVANCE_MS = 3000;

export interface PracticeStepProps {
  capabilities: PlatformCapabilities | null;
  settings: Settings;
  onChange: (next: Settings) => void;
  state: DictationState | null;
  signedIn: boolean;
  onNext: () => void;
  /** Moves on to the sign-in after a practice that failed for want of it. */
  onSignInFirst?: () => void;
}

// The practice cards this page shows. A page that is reloaded never unmounts its card, so the
// window's root, once it has mounted without one, tells the core that none shows.
let practiceCardsShown = 0;
export const practiceCardShown = () => practiceCardsShown > 0;

export function PracticeStep({ capabilities, settings, onChange, state, signedIn, onNext, onSignInFirst }: PracticeStepProps) {
  const ops = operations();
  const german = currentLocale() === 'de';
  const [practice, setPractice] = useState<{ run: number; dictationId: string | null } | null>(null);
  const [field, setField] = useState<PracticeField>({ text: '', pasted: false });
  const [error, setError] = useState<string | null>(null);
  const [micOpen, setMicOpen] = useState(false);
  const [microphones, setMicrophones] = useState<Microphone[]>([]);
  const fieldRef = useRef<HTMLTextAreaElement>(null);
  const primaryRef = useRef<HTMLButtonElement>(null);
  const recorder = useShortcutRecording('recording', settings, onChange);
  const accelerator = typeof settings.recording['accelerator'] === 'string' ? settings.recording['accelerator'] : '';
  const warning =
    !serviceUnavailable(capabilities) && typeof settings.recording['acceleratorWarning'] === 'string' ? settings.recording['acceleratorWarning'] : null;
  const phase = state?.phase ?? 'ready';
  const view = practiceState(state, signedIn);
  const outcome = practiceOutcome(view, practice?.run ?? null, field);
  const done = outcome.kind === 'inserted' || outcome.kind === 'copied' || outcome.kind === 'recognized';
  // Before the sign-in a practice can only fail for want of it; the way on is the sign-in.
  const toSignIn = outcome.kind === 'failed' && practiceNeedsSignIn(view) && !signedIn;
  const discarded = useRef(new Set<string>());

  useEffect(() => fieldRef.current?.focus(), []);

  // The core learns that the card shows: while it does, a recording the global shortcut starts is
  // this practice's run, as the card's own button starts it.
  useEffect(() => {
    practiceCardsShown += 1;
    ops.setPracticeStepShowing(true).catch(() => {});
    return () => {
      practiceCardsShown -= 1;
      void ops.setPracticeStepShowing(false).catch(() => {});
    };
  }, [ops]);

  // Following the practice run: a new one empties the field; a retry of the same dictation is adopted.
  useEffect(() => {
    if (state === null || state.origin !== 'practice' || typeof state.run !== 'number' || state.run === practice?.run) return;
    const dictationId = typeof state.dictationId === 'string' ? state.dictationId : null;
    if (state.phase === 'recording') {
      setPractice({ run: state.run, dictationId });
      setField({ text: '', pasted: false });
      fieldRef.current?.focus();
    } else if (practice !== null && dictationId !== null && dictationId === practice.dictationId) {
      setPractice({ run: state.run, dictationId });
    }
  }, [state, practice]);

  const failed = (e: unknown) => {
    setError(failureText(e, 'dictationErrorRecordingFailed'));
    setMicOpen(true);
  };
  const toggleRecording = () => {
    // The practice field is where the text goes: the core takes the field that has the focus when
    // the recording stops, so the card's buttons hand the focus back to it.
    fieldRef.current?.focus();
    if (phase === 'recording') {
      ops.ownerIntent({ kind: 'stop' }).catch(failed);
    } else if (phase === 'ready') {
      setError(null);
      ops
        .ownerIntent({ kind: 'appStartRecording', request: { slot: 'transcription', origin: 'practice', recording: recordingOptions(settings) } })
        .catch(failed);
    }
  };
  const toggleLatest = useRef(toggleRecording);
  toggleLatest.current = toggleRecording;

  // The recording shortcut pressed inside the window starts and stops the practice run.
  useEffect(() => {
    if (recorder.active) return;
    const onKeyDown = (event: KeyboardEvent) => {
      if (event.repeat || !eventMatchesAccelerator(event, accelerator)) return;
      event.preventDefault();
      event.stopPropagation();
      toggleLatest.current();
    };
    window.addEventListener('keydown', onKeyDown, true);
    return () => window.removeEventListener('keydown', onKeyDown, true);
  }, [accelerator, recorder.active]);

  // An empty result opens the microphone bar; a failed one shows its text, and the failed
  // practice dictation leaves the history (it was a trial, not the user's text).
  const failedId = outcome.kind === 'failed' && typeof state?.dictationId === 'string' ? state.dictationId : null;
  useEffect(() => {
    if (outcome.kind === 'empty') setMicOpen(true);
    if (outcome.kind === 'failed') setError(outcome.error);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [outcome.kind, outcome.kind === 'failed' ? outcome.error : '']);
  useEffect(() => {
    if (failedId === null || discarded.current.has(failedId)) return;
    discarded.current.add(failedId);
    ops.deleteDictation(failedId).catch(() => {});
  }, [failedId, ops]);

  // Microphones, listed whenever the bar opens.
  useEffect(() => {
    if (!micOpen) return;
    let live = true;
    ops.listMicrophones().then(
      (list) => live && setMicrophones(Array.isArray(list) ? list : []),
      (e) => live && setError(failureText(e, 'microphoneListFailed')),
    );
    return () => {
      live = false;
    };
  }, [micOpen, ops]);

  // A pasted practice dictation moves on by itself, unless the user clicks another control first.
  useEffect(() => {
    if (outcome.kind !== 'inserted') return;
    primaryRef.current?.focus();
    const timer = setTimeout(onNext, AUTO_ADVANCE_MS);
    const onClick = (event: MouseEvent) => {
      const control = (event.target as Element | null)?.closest?.('button,select,[role="button"]');
      if (control && control !== primaryRef.current) clearTimeout(timer);
    };
    window.addEventListener('click', onClick, true);
    return () => {
      clearTimeout(timer);
      window.removeEventListener('click', onClick, true);
    };
  }, [outcome.kind, onNext]);

  const chooseMicrophone = async (id: string) => {
    if (phase === 'recording' && typeof state?.dictationId === 'string') {
      await ops.cancelRecording(state.dictationId).catch(() => {});
    }
    onChange({ ...settings, recording: { ...settings.recording, microphone: id } });
    setError(null);
  };

  const shortcuts = capabilities?.['globalShortcutsState'] as { state?: unknown; reason?: unknown } | undefined;
  const shortcutsUnavailable = shortcuts?.state === 'unavailable';
  const instruction = shortcutsUnavailable
    ? text('typingIntroClickMic')
    : settings.recording['mode'] === 'push-to-talk'
      ? text('typingIntroHoldShortcut')
      : text('typingIntroPressShortcut');
  const configured = typeof settings.recording['microphone'] === 'string' ? settings.recording['microphone'] : '';
  const micOptions = [...microphones];
  if (configured !== '' && !micOptions.some((m) => m.id === configured)) micOptions.push({ id: configured, label: configured });
  const copiedText = translate('typingIntroCopied');
  const paste = displayAccelerator('CmdOrCtrl+V', german);

  return (
    <>
      <div className="onboarding-card" data-step="practice" data-outcome={outcome.kind}>
        <div className="onboarding-logo" aria-hidden="true" />
        <h2 className="onboarding-title" tabIndex={-1}>
          {outcome.kind === 'inserted' ? text('typingIntroSuccessTitle') : text('typingIntroPracticeTitle')}
        </h2>
        {outcome.kind !== 'inserted' && (
          <p className="onboarding-instruction">
            {instruction}
            {shortcutsUnavailable && typeof shortcuts?.reason === 'string' && (
              <span className="onboarding-hint">{shortcutsUnavailableText(shortcuts.reason)}</span>
            )}
          </p>
        )}
        <ShortcutRecorder value={accelerator} warning={warning} active={recorder.active} onToggle={recorder.toggle} label={text('typingIntroRecordShortcut')} />
        <div className="practice-stage" data-phase={phase}>
          <div className="practice-status">
            {phase === 'recording' && (
              <div className="recording-indicator" data-paused={state?.paused === true ? '1' : '0'} data-recording={state?.dictationId ?? ''}>
                <RecordingMeter recordingId={typeof state?.dictationId === 'string' ? state.dictationId : null} paused={state?.paused === true} />
                <span>{state?.paused === true ? text('typingPause') : text('typingListening')}</span>
              </div>
            )}
            {phase === 'working' && (
              <div className="stage-progress" aria-label={text('typingWorking')}>
                <LevelMeter waiting />
                <StageProgress stageStep={state?.stageStep} stage={state?.['stage']} />
              </div>
            )}
          </div>
          <div className="record-controls">
            <button type="button" className="button is-record" data-recording={phase === 'recording' ? '1' : '0'} onClick={toggleRecording}>
              {/* Both labels take the same cell, the one not shown hidden: the button keeps its size and place. */}
              <span className="record-label" aria-hidden={phase === 'recording'}>
                {text('typingRecord')}
              </span>
              <span className="record-label" aria-hidden={phase !== 'recording'}>
                {text('typingStopRecording')}
              </span>
            </button>
            <button
              type="button"
              className="button is-quiet"
              disabled={phase !== 'recording'}
              onClick={() => {
                fieldRef.current?.focus();
                ops.ownerIntent({ kind: 'setPaused', paused: state?.paused !== true }).catch(failed);
              }}
            >
              {state?.paused === true ? text('typingResume') : text('typingPause')}
            </button>
            <button
              type="button"
              className="button is-quiet"
              disabled={phase !== 'recording'}
              onClick={() => ops.ownerIntent({ kind: 'cancel' }).catch(failed)}
            >
              {text('cancel')}
            </button>
          </div>
        </div>
        <label className="practice-field">
          <span className="sr-only">{text('typingIntroPracticeField')}</span>
          <textarea
            ref={fieldRef}
            rows={2}
            placeholder={text('typingIntroSay')}
            value={field.text}
            onChange={(event) => setField({ text: event.target.value, pasted: (event.nativeEvent as InputEvent).inputType === 'insertFromPaste' })}
          />
          {outcome.kind === 'inserted' && (
            <span className="practice-check" aria-hidden="true">
              ✓
            </span>
          )}
        </label>
        <div className="practice-outcome" role="status">
          {outcome.kind === 'inserted' && text('typingIntroInserted')}
          {outcome.kind === 'copied' && (
            <>
              {typeof copiedText === 'function' ? copiedText(paste) : copiedText}
              <q className="practice-quote">{outcome.text}</q>
            </>
          )}
          {outcome.kind === 'recognized' && (
            <>
              {text('typingIntroRecognized')}
              <q className="practice-quote">{outcome.text}</q>
            </>
          )}
          {outcome.kind === 'empty' && text('typingIntroEmpty')}
        </div>
        {micOpen && (
          <label className="microphone-bar">
            <span>{text('typingIntroMicrophone')}</span>
            <select value={configured} onChange={(event) => void chooseMicrophone(event.target.value)}>
              <option value="">{text('typingIntroDefaultMicrophone')}</option>
              {micOptions.map((m) => (
                <option key={m.id} value={m.id}>
                  {m.label}
                </option>
              ))}
            </select>
          </label>
        )}
        {error !== null && (
          <p className="onboarding-error" role="alert">
            {error}
          </p>
        )}
        <div className="onboarding-actions">
          <button type="button" className="button is-quiet" onClick={() => setMicOpen((open) => !open)}>
            {text('typingIntroSwitchMicrophone')}
          </button>
          {done || toSignIn ? (
            <button ref={primaryRef} type="button" className="button is-primary" onClick={toSignIn ? (onSignInFirst ?? onNext) : onNext}>
              {signedIn ? text('tourNext') : text('typingIntroContinueToSignIn')}
            </button>
          ) : (
            <button type="button" className="button is-quiet" onClick={onNext}>
              {text('typingIntroSkip')}
            </button>
          )}
        </div>
      </div>
      <div className="onboarding-legal">
        <p>{text('typingIntroAiNotice')}</p>
        <LegalLinks />
      </div>
    </>
  );
}
