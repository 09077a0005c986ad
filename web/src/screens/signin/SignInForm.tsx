// The sign-in form: Google, an e-mail link, or the one-time code from the vendor's page. Used
// by the onboarding and by the account card of the settings; it keeps nothing beyond its fields.

import { useEffect, useRef, useState, type FormEvent } from 'react';
import { account, AccountError, type AccountClient } from '../../account';
import { operations } from '../../bridge';
import { currentLocale, fill, text, translate } from '../../i18n/locale';
import './signin.css';
import { cooldownSeconds, legalUrl, LINK_COOLDOWN_S, type Cooldown, type LegalPage } from './signInRules';

export interface SignInFormProps {
  baseUrl: string;
  onStarted?: (waiting: boolean) => void;
  offerRetentionConsent?: boolean;
  focusHeading?: boolean;
  client?: Pick<AccountClient, 'startGoogleSignIn' | 'startMagicLink' | 'redeemCode'>;
}

type Kind = 'google' | 'email' | 'code';

const countdown = (seconds: number): string => {
  const entry = translate('onboardingResendCountdown');
  return typeof entry === 'function' ? entry(String(seconds)) : `${entry}${seconds}s`;
};

function GoogleMark() {
  return (
    <svg aria-hidden="true" width="18" height="18" viewBox="0 0 48 48" className="signin-google-mark">
      <path fill="#EA4335" d="M24 9.5c3.5 0 6.6 1.2 9.1 3.6l6.8-6.8C35.8 2.4 30.3 0 24 0 14.6 0 6.6 5.4 2.7 13.3l7.9 6.1C12.5 13.6 17.8 9.5 24 9.5z" />
      <path fill="#4285F4" d="M46.5 24.5c0-1.6-.1-3.1-.4-4.5H24v9h12.7c-.6 3-2.3 5.5-4.8 7.2l7.7 6c4.5-4.2 6.9-10.3 6.9-17.7z" />
      <path fill="#FBBC05" d="M10.6 28.6A14.5 14.5 0 0 1 9.5 24c0-1.6.3-3.2.8-4.6l-7.9-6.1A24 24 0 0 0 0 24c0 3.9.9 7.5 2.7 10.7l7.9-6.1z" />
      <path fill="#34A853" d="M24 48c6.5 0 11.9-2.1 15.9-5.8l-7.7-6c-2.2 1.5-5 2.3-8.2 2.3-6.2 0-11.5-4.1-13.4-9.9l-7.9 6.1C6.6 42.6 14.6 48 24 48z" />
    </svg>
  );
}

/** The links to the terms and the privacy documents, opened outside the app. */
export function LegalLinks() {
  const [failed, setFailed] = useState<string | null>(null);
  const language = currentLocale();
  const open = (page: LegalPage) => (event: React.MouseEvent) => {
    event.preventDefault();
    const url = legalUrl(page, language);
    setFailed(null);
    operations()
      .openExternalUrl(url)
      .catch(() => setFailed(url));
  };
  return (
    <nav className="signin-legal" aria-label={text('legalInformation')}>
      <a href={legalUrl('terms', language)} onClick={open('terms')}>
        {text('legalTermsShort')}
      </a>
      <a href={legalUrl('privacy', language)} onClick={open('privacy')}>
        {text('legalPrivacyShort')}
      </a>
      {failed !== null && (
        <p role="alert" className="signin-error">
          {text('legalLinkOpenFailed')} {failed}
        </p>
      )}
    </nav>
  );
}

export function SignInForm({ baseUrl, onStarted, offerRetentionConsent = true, focusHeading = false, client }: SignInFormProps) {
  const [email, setEmail] = useState('');
  const [consent, setConsent] = useState(false);
  const [code, setCode] = useState('');
  const [codeShown, setCodeShown] = useState(false);
  const [waiting, setWaiting] = useState(false);
  // The address the last e-mail link went to (none after a Google start).
  const [sentTo, setSentTo] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [cooldown, setCooldown] = useState<Cooldown | null>(null);
  const [now, setNow] = useState(() => Date.now());
  const heading = useRef<HTMLHeadingElement>(null);
  const codeInput = useRef<HTMLInputElement>(null);
  const mounted = useRef(true);
  const busyRef = useRef(false);
  const reported = useRef<boolean | null>(null);

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);
  useEffect(() => {
    if (focusHeading) heading.current?.focus();
  }, [focusHeading]);
  useEffect(() => {
    if (reported.current === null && !waiting) {
      reported.current = false;
      return;
    }
    if (reported.current === waiting) return;
    reported.current = waiting;
    onStarted?.(waiting);
  }, [waiting, onStarted]);
  useEffect(() => {
    if (codeShown) codeInput.current?.focus();
  }, [codeShown]);
  // The clock runs only while a cool-down does.
  useEffect(() => {
    if (cooldown === null) return;
    const timer = setInterval(() => {
      const at = Date.now();
      setNow(at);
      if (at >= cooldown.until) setCooldown(null);
    }, 250);
    return () => clearInterval(timer);
  }, [cooldown]);

  const remaining = cooldownSeconds(cooldown, email, now);
  const withConsent = offerRetentionConsent && consent ? { retentionConsent: true } : {};

  async function submit(kind: Kind) {
    const accountClient = client ?? account();
    if (busyRef.current) return;
    if (kind === 'email' && cooldownSeconds(cooldown, email, Date.now()) > 0) return;
    busyRef.current = true;
    setBusy(true);
    setError(null);
    const address = email.trim();
    try {
      if (kind === 'code') {
        await accountClient.redeemCode(baseUrl, code.trim());
      } else if (kind === 'google') {
        await accountClient.startGoogleSignIn(baseUrl, withConsent);
        if (mounted.current) setSentTo(null);
      } else {
        await accountClient.startMagicLink(baseUrl, address, withConsent);
        if (mounted.current) {
          setSentTo(address);
          setNow(Date.now());
          setCooldown({ email: address, until: Date.now() + LINK_COOLDOWN_S * 1000 });
        }
      }
      if (!mounted.current) return;
      if (kind !== 'code') setWaiting(true);
    } catch (failure) {
      if (!mounted.current) return;
      if (failure instanceof AccountError && failure.retryAfterSeconds !== undefined) {
        setNow(Date.now());
        setCooldown({ email: address, until: Date.now() + failure.retryAfterSeconds * 1000 });
      } else if (failure instanceof AccountError) {
        setError(failure.message);
      } else {
        setError(text(kind === 'code' ? 'accountCodeInvalid' : 'accountLoginFailed'));
      }
    } finally {
      busyRef.current = false;
      if (mounted.current) setBusy(false);
    }
  }

  const onEmailSubmit = (event: FormEvent) => {
    event.preventDefault();
    void submit('email');
  };
  const onCodeSubmit = (event: FormEvent) => {
    event.preventDefault();
    if (code.trim() !== '') void submit('code');
  };
  const back = () => {
    setWaiting(false);
    setCode('');
    setCodeShown(false);
    setError(null);
  };
  const errorLine = error !== null && (
    <p role="alert" className="signin-error">
      {error}
    </p>
  );

  return (
    <div className="signin" data-view={waiting ? 'waiting' : 'start'}>
      <div className="signin-brand">
        <svg className="signin-logo" aria-hidden="true" width="40" height="40" viewBox="0 0 40 40">
          <rect width="40" height="40" rx="10" fill="rgb(var(--vd-accent))" />
          <rect x="16" y="9" width="8" height="14" rx="4" fill="rgb(var(--vd-on-accent))" />
          <path d="M12 20a8 8 0 0 0 16 0M20 28v4" stroke="rgb(var(--vd-on-accent))" strokeWidth="2.5" fill="none" strokeLinecap="round" />
        </svg>
        <h2 ref={heading} tabIndex={-1}>
          {text('onboardingLoginTitle')}
        </h2>
      </div>
      {!waiting ? (
        <form className="signin-start" onSubmit={onEmailSubmit}>
          <button type="button" className="signin-google" disabled={busy} onClick={() => void submit('google')}>
            <GoogleMark />
            <span>{text('accountGoogleSignIn')}</span>
          </button>
          <div className="signin-divider">
            <span>{text('onboardingEmailAlternative')}</span>
          </div>
          <label htmlFor="signin-email">{text('accountEmail')}</label>
          <input
            id="signin-email"
            type="email"
            maxLength={254}
            required
            autoComplete="email"
            placeholder={text('onboardingEmailPlaceholder')}
            value={email}
            onChange={(e) => setEmail(e.target.value)}
          />
          {offerRetentionConsent && (
            <label className="signin-consent">
              <input type="checkbox" checked={consent} onChange={(e) => setConsent(e.target.checked)} />
              <span>{text('retentionEmailConsent')}</span>
            </label>
          )}
          <button type="submit" className="signin-primary" disabled={busy || email.trim() === '' || remaining > 0}>
            {busy ? '…' : remaining > 0 ? countdown(remaining) : text('accountSendLink')}
          </button>
          {errorLine}
        </form>
      ) : (
        <div className="signin-waiting">
          <p className="signin-status">{text('typingIntroSignInWaiting')}</p>
          {sentTo !== null && (
            <p className="signin-sent" data-testid="signin-sent">
              {fill(text('accountLinkSentTo'), 'email', sentTo)}
            </p>
          )}
          {!codeShown ? (
            <button type="button" className="signin-link" onClick={() => setCodeShown(true)}>
              {text('accountLinkNotWorking')}
            </button>
          ) : (
            <form className="signin-code" onSubmit={onCodeSubmit}>
              <label htmlFor="signin-code">{text('accountCode')}</label>
              <input
                id="signin-code"
                ref={codeInput}
                type="text"
                maxLength={128}
                autoComplete="one-time-code"
                placeholder={text('accountCodePlaceholder')}
                value={code}
                onChange={(e) => setCode(e.target.value)}
              />
              <button type="submit" className="signin-primary" disabled={busy || code.trim() === ''}>
                {busy ? '…' : text('accountRedeem')}
              </button>
            </form>
          )}
          <button type="button" className="signin-secondary" disabled={busy || remaining > 0} onClick={() => void submit('email')}>
            {remaining > 0 ? countdown(remaining) : text('onboardingResendLink')}
          </button>
          <button type="button" className="signin-secondary" disabled={busy} onClick={back}>
            {text('back')}
          </button>
          {errorLine}
        </div>
      )}
      <LegalLinks />
    </div>
  );
}
