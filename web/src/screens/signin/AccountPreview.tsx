// The account screens in the preview surface (address query preview=1&screen=account): the
// sign-in form while nobody is signed in, else the signed-in address with sign-out, and the
// catalogue's state.

import { useEffect, useState } from 'react';
import { account } from '../../account';
import { useAccountState, useServiceBaseUrl } from '../../account/useAccount';
import { catalog, catalogStatusMessage, refreshWindowCatalog } from '../../catalog';
import { text } from '../../i18n/locale';
import { SignInForm } from './SignInForm';

function CatalogLine() {
  const [, setTick] = useState(0);
  useEffect(() => catalog().onCatalogChanged(() => setTick((n) => n + 1)), []);
  const current = catalog().getCatalog();
  const message = catalogStatusMessage(current);
  return (
    <p className="account-preview-catalog" data-catalog-version={current?.version ?? ''}>
      {current === null
        ? (catalog().lastCatalogError() ?? text('accountPreviewNoCatalog'))
        : `${text('accountPreviewCatalog')} v${current.version}: ${current.models.length} ${text('accountPreviewModels')}`}
      {message ? ` — ${message}` : ''}
    </p>
  );
}

function AccountActions({ base }: { base: string }) {
  const [error, setError] = useState<string | null>(null);
  const run = (action: () => Promise<unknown>) => {
    setError(null);
    action().catch((failure: unknown) => setError(failure instanceof Error ? failure.message : String(failure)));
  };
  return (
    <>
      <button type="button" onClick={() => run(() => refreshWindowCatalog(base))}>
        {text('settingsPageRefreshCatalog')}
      </button>
      <button type="button" onClick={() => run(() => account().downloadAccountExport(base))}>
        {text('legalAccountExport')}
      </button>
      {error !== null && (
        <p role="alert" className="signin-error">
          {error}
        </p>
      )}
    </>
  );
}

export function AccountPreview() {
  const { session } = useAccountState();
  const base = useServiceBaseUrl();
  if (base === null) return null;
  return (
    <section className="account-preview" data-signed-in={session === null ? '0' : '1'}>
      {session === null ? (
        <SignInForm baseUrl={base} />
      ) : (
        <div className="signin">
          <p className="account-preview-email">{session.email}</p>
          <button
            type="button"
            onClick={() =>
              void account()
                .logout()
                .catch(() => {})
            }
          >
            {text('accountSignOut')}
          </button>
          <AccountActions base={base} />
          <CatalogLine />
        </div>
      )}
    </section>
  );
}
