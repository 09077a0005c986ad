// The settings' Account page: the sign-in form while nobody is signed in; else the identity line,
// sign-out, the export and deletion of the account data, and the question of a waiting account
// switch. Opening it while signed in checks that the account can be reached.

import { useEffect, useRef, useState } from 'react';
import { account, type AccountClient } from '../../account';
import { useAccountState, useServiceBaseUrl } from '../../account/useAccount';
import { text, translate } from '../../i18n/locale';
import { notify } from '../../notices/store';
import { Card, Confirm, InlineError } from '../settings/controls';
import { SignInForm } from './SignInForm';
import './account.css';

const errorText = (failure: unknown): string => (failure instanceof Error ? failure.message : String(failure));

/** The initial shown beside the address: its first letter in upper case, "?" without one. */
export const accountInitial = (email: string | null | undefined): string => (typeof email === 'string' && email !== '' ? [...email][0]!.toUpperCase() : '?');

/** An address that, when it must wrap, wraps after its "@" rather than inside a name. */
function EmailText({ email }: { email: string }) {
  const at = email.lastIndexOf('@');
  if (at <= 0) return <>{email}</>;
  return (
    <>
      {email.slice(0, at + 1)}
      <wbr />
      {email.slice(at + 1)}
    </>
  );
}

function SwitchQuestion({ client, email }: { client: AccountClient; email: string }) {
  const title = translate('confirmAccountSwitchTitle');
  return (
    <Confirm
      title={typeof title === 'function' ? title(email) : title}
      message={text('confirmAccountSwitchBody')}
      action={text('confirmAccountSwitchAction')}
      // A failed confirmation leaves the question open; the core has dropped its record, so a
      // cancel then closes it.
      onConfirm={() => void client.confirmAccountSwitch().catch(() => {})}
      onCancel={() => void client.rejectAccountSwitch().catch(() => {})}
    />
  );
}

function SignedIn({ client, base, email }: { client: AccountClient; base: string; email: string }) {
  const [exporting, setExporting] = useState(false);
  const [deleting, setDeleting] = useState(false);
  const [asking, setAsking] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const live = useRef(true);
  useEffect(
    () => () => {
      live.current = false;
    },
    [],
  );

  // One action at a time per button; its failure shows under the buttons (or in the question).
  const run = (busy: boolean, setBusy: (v: boolean) => void, action: () => Promise<unknown>, success: string) => {
    if (busy) return;
    setError(null);
    setBusy(true);
    action()
      .then(
        () => notify({ key: `account-${success}`, kind: 'success', text: text(success) }),
        (failure: unknown) => live.current && setError(errorText(failure)),
      )
      .finally(() => live.current && setBusy(false));
  };
  const exportData = () => run(exporting, setExporting, () => client.downloadAccountExport(base), 'accountExportSuccess');
  const deleteAccount = () => run(deleting, setDeleting, () => client.deleteAccount(base), 'accountDeleteSuccess');

  return (
    <>
      <Card>
        <div className="st-account-identity">
          <span className="st-account-mark" aria-hidden="true">
            {accountInitial(email)}
          </span>
          <p>
            <span className="st-note">{text('accountSignedIn')}</span>{' '}
            <strong data-testid="account-email">{email === '' ? text('accountUnknown') : <EmailText email={email} />}</strong>
          </p>
          <button type="button" className="st-button st-account-signout" onClick={() => void client.logout().catch(() => {})}>
            {text('accountSignOut')}
          </button>
        </div>
      </Card>
      <Card title={text('accountDataActionsTitle')}>
        <div className="st-account-actions">
          <button type="button" className="st-button" disabled={exporting} aria-busy={exporting} onClick={exportData}>
            {exporting ? text('accountExportPreparing') : text('legalAccountExport')}
          </button>
          <button
            type="button"
            className="st-button is-danger"
            onClick={() => {
              setError(null);
              setAsking(true);
            }}
          >
            {text('legalAccountDelete')}
          </button>
        </div>
        {error !== null && !asking && <InlineError>{error}</InlineError>}
      </Card>
      {asking && (
        <Confirm
          title={text('accountDeleteConfirmTitle')}
          message={text('accountDeleteConfirmBody')}
          action={text('accountDeleteConfirmAction')}
          danger
          busy={deleting}
          error={error}
          onConfirm={deleteAccount}
          onCancel={() => {
            if (!deleting) setAsking(false);
          }}
        />
      )}
    </>
  );
}

/** `shown`: whether the panel shows the page now (it stays mounted while hidden). */
export function AccountPage({ shown }: { shown: boolean }) {
  const { session, pendingSwitch } = useAccountState();
  const base = useServiceBaseUrl();
  const client = account();
  const signedIn = session !== null;

  // The account is checked each time the page opens signed in; an expired sign-in reports itself.
  useEffect(() => {
    if (!shown || !signedIn || base === null || base === '') return;
    client.getAccessToken(base).catch(() => notify({ key: 'account-load', kind: 'error', text: text('accountLoadFailed') }));
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [shown, signedIn, base]);

  if (base === null) return null;
  if (session === null) return <SignInForm baseUrl={base} />;
  return (
    <div className="st-account" data-signed-in="1">
      {pendingSwitch !== null && <SwitchQuestion client={client} email={pendingSwitch.email} />}
      <SignedIn client={client} base={base} email={session.email} />
    </div>
  );
}
