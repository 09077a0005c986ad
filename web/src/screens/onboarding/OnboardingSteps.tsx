// The onboarding overlay of the application window: permissions (where the platform needs
// them), a practice dictation, sign-in and the tour. The window keeps the current step.

import { useLayoutEffect, useRef, useState, type KeyboardEvent, type PointerEvent } from 'react';
import { operations, type PlatformCapabilities } from '../../bridge';
import { text } from '../../i18n/locale';
import type { Settings } from '../../settings/defaults';
import { wrapTab } from './focusTrap';
import { PracticeStep } from './PracticeStep';
import { nextOnboardingStep, type OnboardingStep } from './steps';
import { Tour } from './Tour';
import { useDictationState, useSignedIn } from './useDictationState';
import { useServiceBaseUrl } from '../../account/useAccount';
import { SignInForm } from '../signin/SignInForm';

/**
 * The sign-in step's form: the same one the account page shows while nobody is signed in.
 * `onStarted` follows the form's waiting view, which has its own way back.
 */
function OnboardingSignIn({ onStarted }: { onStarted: (waiting: boolean) => void }) {
  const base = useServiceBaseUrl();
  if (base === null)
    return (
      <h2 className="onboarding-title" tabIndex={-1}>
        {text('onboardingLoginTitle')}
      </h2>
    );
  return <SignInForm baseUrl={base} focusHeading onStarted={onStarted} />;
}

export interface OnboardingStepsProps {
  platform: PlatformCapabilities | null;
  settings: Settings;
  onChange: (next: Settings) => void;
  onDone: () => void;
  step: OnboardingStep;
  onStep: (step: OnboardingStep) => void;
  /** The sign-in screen of the login step, given the service base address. */
  renderSignIn?: () => React.ReactNode;
}

const needsPermissions = (caps: PlatformCapabilities) =>
  caps['keyboardAccessSetup'] === true || caps['insertionPermissionSetup'] === true || caps['portalUpdate'] === true;

export function OnboardingSteps({ platform, settings, onChange, onDone, step, onStep, renderSignIn }: OnboardingStepsProps) {
  const signedIn = useSignedIn();
  const state = useDictationState();
  const cardRef = useRef<HTMLDivElement>(null);
  // While the sign-in form waits for the browser or the e-mail, its own "Back" returns to its
  // start; the step's "Back" to the practice would be a second button of the same name.
  const [signInWaiting, setSignInWaiting] = useState(false);
  // The practice failed because nobody was signed in: after the sign-in it is offered again.
  const [practiceAgain, setPracticeAgain] = useState(false);
  const next = () => {
    const following = nextOnboardingStep(step, signedIn, practiceAgain);
    if (step === 'login' && following === 'practice') setPracticeAgain(false);
    if (following === 'done') onDone();
    else onStep(following);
  };

  // The permissions step passes without drawing when the platform needs none.
  const skipPermissions = step === 'permissions' && platform !== null && !needsPermissions(platform);
  useLayoutEffect(() => {
    if (skipPermissions) next();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [skipPermissions]);
  // A sign-in that completes while the login step shows moves on.
  useLayoutEffect(() => {
    if (step === 'login' && signedIn) next();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [step, signedIn]);

  // The sign-in step's heading takes the focus.
  useLayoutEffect(() => {
    if (step === 'login') cardRef.current?.querySelector<HTMLElement>('h1,h2')?.focus();
  }, [step]);

  if (step === 'tour') return <Tour onDone={onDone} />;

  const onKeyDown = (event: KeyboardEvent) => wrapTab(event, cardRef.current);
  const onBackgroundPress = (event: PointerEvent<HTMLDivElement>) => {
    if (event.button === 0 && event.target === event.currentTarget)
      operations()
        .startDragging()
        .catch(() => {});
  };

  let card: React.ReactNode = null;
  if (step === 'permissions') {
    if (platform !== null && !skipPermissions) {
      card = (
        <div className="onboarding-card" data-step="permissions">
          <h2 className="onboarding-title">{text('typingIntroEverywhereTitle')}</h2>
          <p>{text('typingIntroEverywhereBody')}</p>
          <div className="onboarding-actions">
            <button type="button" className="button is-quiet" onClick={next}>
              {text('typingIntroLater')}
            </button>
            <button type="button" className="button is-primary" onClick={next}>
              {text('tourNext')}
            </button>
          </div>
        </div>
      );
    }
  } else if (step === 'practice') {
    card = (
      <PracticeStep
        capabilities={platform}
        settings={settings}
        onChange={onChange}
        state={state}
        signedIn={signedIn}
        onNext={next}
        onSignInFirst={() => {
          setPracticeAgain(true);
          next();
        }}
      />
    );
  } else if (step === 'login') {
    card = (
      <div className="onboarding-card" data-step="login">
        {renderSignIn ? renderSignIn() : <OnboardingSignIn onStarted={setSignInWaiting} />}
        <div className="onboarding-actions">
          {!signInWaiting && (
            <button type="button" className="button is-quiet" onClick={() => onStep('practice')}>
              {text('back')}
            </button>
          )}
          <button type="button" className="button" onClick={next}>
            {text('onboardingSignInLater')}
          </button>
        </div>
      </div>
    );
  }

  return (
    <div
      className="onboarding-overlay"
      role="dialog"
      aria-modal="true"
      aria-label={text('typingIntroTitle')}
      onPointerDown={onBackgroundPress}
      onKeyDown={onKeyDown}
    >
      <div className="onboarding-window" ref={cardRef}>
        {card}
      </div>
    </div>
  );
}
