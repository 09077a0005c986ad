// React access to the page's account client: its state, and the service base address.

import { useEffect, useState } from 'react';
import { insideShell } from '../bridge';
import { refreshWindowCatalog } from '../catalog';
import { account, accountBaseUrl, type AccountState } from '.';

export function useAccountState(): AccountState {
  const [state, setState] = useState<AccountState>(() => account().getAccountState());
  useEffect(() => {
    const off = account().onAccountChanged(setState);
    setState(account().getAccountState());
    return off;
  }, []);
  return state;
}

export function useServiceBaseUrl(): string | null {
  const [base, setBase] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    accountBaseUrl().then(
      (value) => live && setBase(value),
      () => live && setBase(''),
    );
    return () => {
      live = false;
    };
  }, []);
  return base;
}

/**
 * Every window runs its account client; an application window also refreshes the catalogue
 * whenever it is signed in and its service base address is known or changes.
 */
export function useAccountWiring(refreshesCatalog: boolean): void {
  const { session } = useAccountState();
  const base = useServiceBaseUrl();
  useEffect(() => {
    if (insideShell()) account().initAccount().catch(() => {});
  }, []);
  const signedIn = session !== null;
  useEffect(() => {
    if (!refreshesCatalog || !signedIn || base === null || base === '') return;
    void refreshWindowCatalog(base);
  }, [refreshesCatalog, signedIn, base]);
}
