// The onboarding's step order and the outcome of the practice dictation.

import type { DictationState } from '../../bridge/operations';
import { firstSentence, longTextForCode } from '../../errors/errorTexts';
import { text as tableText } from '../../i18n/locale';

export const DESKTOP_STEPS = ['permissions', 'practice', 'login', 'tour'] as const;
export type OnboardingStep = (typeof DESKTOP_STEPS)[number];
/** The address fragment's parameter that holds the step a window's introduction is at. */
export const STEP_PARAM = 'step';

/**
 * The first step after `current` that applies (no sign-in step for a signed-in user), or "done".
 * `practiceAgain`: the practice failed for want of the sign-in; once signed in, it is offered again.
 */
export function nextOnboardingStep(current: string, signedIn: boolean, practiceAgain = false): OnboardingStep | 'done' {
  if (current === 'login' && signedIn && practiceAgain) return 'practice';
  const index = DESKTOP_STEPS.indexOf(current as OnboardingStep);
  if (index < 0) return DESKTOP_STEPS[0];
  for (const step of DESKTOP_STEPS.slice(index + 1)) {
    if (step === 'login' && signedIn) continue;
    return step;
  }
  return 'done';
}

export interface PracticeField {
  text: string;
  pasted: boolean;
}

export type PracticeOutcome =
  { kind: 'pending' } | { kind: 'failed'; error: string } | { kind: 'inserted' | 'copied' | 'recognized'; text: string } | { kind: 'empty' };

export function practiceOutcome(state: DictationState | null, practiceRun: number | null, field: PracticeField): PracticeOutcome {
  if (state === null || practiceRun === null || state.run !== practiceRun || state.origin !== 'practice' || state.phase !== 'ready') {
    return { kind: 'pending' };
  }
  const text = typeof state.text === 'string' ? state.text : '';
  const error = typeof state.error === 'string' ? state.error : '';
  if (error !== '' && !(text !== '' && state.errorCode === 'insert_failed')) return { kind: 'failed', error };
  if (text === '') return { kind: 'empty' };
  const insertedAt = state.insertedAt !== null && state.insertedAt !== undefined;
  if (insertedAt && field.pasted && field.text.trim() === text.trim()) return { kind: 'inserted', text };
  if (state.dictation?.insert_result === 'clipboard_only') return { kind: 'copied', text };
  return { kind: 'recognized', text };
}

/**
 * The core's dictation state as the practice reads it: the core's `error` is a failure code; it
 * becomes `errorCode`, and `error` its text. A failed practice run is not kept (the practice
 * discards it), so the text is cut after its first sentence, which never promises a kept
 * recording.
 */
export function practiceState(state: DictationState | null, signedIn: boolean): DictationState | null {
  if (state === null) return null;
  const given = typeof state.error === 'string' ? state.error : '';
  // A try soon after one without a sign-in meets the cloud block that one opened: for someone
  // not signed in, the reason is still the missing sign-in.
  const code = given === 'no_credits' && !signedIn ? 'unauthorized' : given;
  if (code === '') return { ...state, error: '', errorCode: null };
  const error = code === 'insert_failed' ? tableText('typingInsertStatusFailed') : firstSentence(longTextForCode(code));
  return { ...state, error, errorCode: code };
}

/** Whether the practice failed because nobody is signed in: the sign-in comes next. */
export const practiceNeedsSignIn = (state: DictationState | null): boolean => state !== null && state.errorCode === 'unauthorized';
