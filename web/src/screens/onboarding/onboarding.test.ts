import { afterAll, describe, expect, it } from 'vitest';
import type { DictationState } from '../../bridge/operations';
import { firstSentence, longTextForCode } from '../../errors/errorTexts';
import { setLocale } from '../../i18n/locale';
import { nextOnboardingStep, practiceNeedsSignIn, practiceOutcome, practiceState } from './steps';
import { highlightBox, placeBubble } from './tourLayout';

describe('step order', () => {
  it.each([
    ['permissions', false, 'practice'],
    ['practice', false, 'login'],
    ['practice', true, 'tour'], // a signed-in user skips the sign-in
    ['login', false, 'tour'],
    ['tour', false, 'done'],
    ['unknown', true, 'permissions'],
  ])('%s (signed in: %s) → %s', (current, signedIn, next) => {
    expect(nextOnboardingStep(current, signedIn)).toBe(next);
  });
  it.each([
    ['login', true, 'practice'], // the practice failed for want of the sign-in: offered again
    ['login', false, 'tour'], // the sign-in put off: on to the tour
    ['practice', true, 'tour'],
  ])('after a practice that needed the sign-in: %s (signed in: %s) → %s', (current, signedIn, next) => {
    expect(nextOnboardingStep(current, signedIn, true)).toBe(next);
  });
});

describe('practice outcome', () => {
  const ready = (extra: Partial<DictationState>): DictationState => ({ run: 7, origin: 'practice', phase: 'ready', ...extra });
  const typed = { text: '', pasted: false };
  it.each<[string, DictationState | null, number | null, { text: string; pasted: boolean }, unknown]>([
    ['no practice run', ready({ text: 'Hi' }), null, typed, { kind: 'pending' }],
    ['another run', ready({ run: 8, text: 'Hi' }), 7, typed, { kind: 'pending' }],
    ['a shortcut dictation', ready({ origin: 'shortcut', text: 'Hi' }), 7, typed, { kind: 'pending' }],
    ['still working', ready({ phase: 'working' }), 7, typed, { kind: 'pending' }],
    ['an error', ready({ error: 'No speech', errorCode: 'no_speech' }), 7, typed, { kind: 'failed', error: 'No speech' }],
    [
      'pasted into the field',
      ready({ text: 'Hello there ', insertedAt: 1 }),
      7,
      { text: 'Hello there', pasted: true },
      { kind: 'inserted', text: 'Hello there ' },
    ],
    ['typed, not pasted', ready({ text: 'Hello', insertedAt: 1 }), 7, { text: 'Hello', pasted: false }, { kind: 'recognized', text: 'Hello' }],
    [
      'an insert failure with text',
      ready({ text: 'Hello', error: 'x', errorCode: 'insert_failed', dictation: { insert_result: 'clipboard_only' } }),
      7,
      typed,
      { kind: 'copied', text: 'Hello' },
    ],
    ['nothing heard', ready({ text: '' }), 7, typed, { kind: 'empty' }],
  ])('%s', (_name, state, run, field, expected) => {
    expect(practiceOutcome(state, run, field)).toEqual(expected);
  });
});

// The core publishes failure codes; the card shows their text, cut where it would promise a
// recording the practice does not keep.
describe("practice outcome from the core's state", () => {
  afterAll(() => setLocale('en'));
  const core = (extra: Partial<DictationState>): DictationState => ({ run: 3, origin: 'practice', phase: 'ready', text: '', ...extra });
  const field = { text: '', pasted: false };
  it.each<[string, 'en' | 'de', DictationState, boolean, unknown, boolean]>([
    [
      'signed out (English)',
      'en',
      core({ error: 'unauthorized', errorShort: 'unauthorized' }),
      false,
      { kind: 'failed', error: 'You are not signed in.' },
      true,
    ],
    ['signed out (German)', 'de', core({ error: 'unauthorized' }), false, { kind: 'failed', error: 'Du bist nicht angemeldet.' }, true],
    [
      'a second try while signed out meets the cloud block',
      'en',
      core({ error: 'no_credits' }),
      false,
      { kind: 'failed', error: 'You are not signed in.' },
      true,
    ],
    ['blocked while signed in', 'en', core({ error: 'no_credits' }), true, { kind: 'failed', error: firstSentence(longTextForCode('no_credits')) }, false],
    ['nothing heard', 'en', core({ error: 'no_speech' }), false, { kind: 'failed', error: 'No speech was detected in the recording.' }, false],
    ['an unknown code', 'en', core({ error: 'weird_code' }), true, { kind: 'failed', error: 'The transcription failed.' }, false],
    ['no error', 'en', core({ error: '', text: 'Hi' }), true, { kind: 'recognized', text: 'Hi' }, false],
    [
      'copied after a failed insert',
      'en',
      core({ error: 'insert_failed', text: 'Hi', dictation: { insert_result: 'clipboard_only' } }),
      true,
      { kind: 'copied', text: 'Hi' },
      false,
    ],
  ])('%s', (_name, locale, state, signedIn, expected, signIn) => {
    setLocale(locale);
    const view = practiceState(state, signedIn);
    expect(practiceOutcome(view, 3, field)).toEqual(expected);
    expect(practiceNeedsSignIn(view)).toBe(signIn);
  });
});

describe('tour bubble', () => {
  const view = { width: 420, height: 640 };
  const size = { width: 300, height: 100 };
  it('sits on its side centred on the highlight, arrow at the highlight centre', () => {
    const h = highlightBox({ left: 180, top: 500, width: 60, height: 60 }, 6, 1);
    expect(h).toEqual({ left: 174, top: 494, width: 72, height: 72 });
    expect(placeBubble(h, size, view, 'top')).toEqual({ side: 'top', left: 60, top: 382, arrow: 145 });
  });

  it('clamps along the edge and moves to another side when the preferred one does not fit', () => {
    // A target at the very top: no room above, so the bubble goes below.
    const h = { left: 8, top: 10, width: 40, height: 30 };
    const placed = placeBubble(h, size, view, 'top');
    expect(placed).toMatchObject({ side: 'bottom', left: 8, top: 52 });
    expect(placed.arrow).toBe(15); // highlight centre 28 from the bubble start, less 5, at least 14
  });

  it('keeps the preferred side, clamped, when nothing fits', () => {
    const tiny = { width: 200, height: 150 };
    const placed = placeBubble({ left: 20, top: 20, width: 160, height: 110 }, size, tiny, 'bottom');
    expect(placed.side).toBe('bottom');
    expect(placed.left).toBe(8);
    expect(placed.top).toBe(42); // as low as the window allows: 150 − 8 − 100
  });
});
