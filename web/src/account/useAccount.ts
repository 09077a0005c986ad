// React access to the page's account client: its state, and the service base address.

import { useEffect, useState } from 'react';
import { insideShell } from '../bridge';
import { refreshWindowCatalog } from '../catalog';
import { account, accountBaseUrl, serviceBase, type AccountState } from '.';

export function useAccountState(): AccountState {
  const [state, setState] = useState<AccountState>(() => account().getAccountState());
  useEffect(() => {
    const off = account().onAccountChanged(setState);
    setState(account().getAccountState());
    return off;
  }, []);
  return state;
}

/** The service base address, read again whenever the settings' override changes. */
export function useServiceBaseUrl(): string | null {
  const [base, setBase] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    const read = () =>
      accountBaseUrl().then(
        (value) => live && setBase(value),
        () => live && setBase(''),
      );
    void read();
    const off = serviceBase().onChanged(() => void read());
    return () => {
      live = false;
      off();
    };
  }, []);
  return base;
}

/** Whether this build lets the settings' service address replace the base; null until known. */
export function useServiceOverrideAllowed(): boolean | null {
  const [allowed, setAllowed] = useState<boolean | null>(null);
  useEffect(() => {
    let live = true;
    serviceBase()
      .overrideAllowed()
      .then(
        (value) => live && setAllowed(value),
        () => live && setAllowed(false),
      );
    return () => {
      live = false;
    };
  }, []);
  return allowed;
}

/**
 * Every window runs its account client; an application window also refreshes the catalogue
 * whenever it is signed in and its service base address is known or changes.
 */
export function useAccountWiring(refreshesCatalog: boolean): void {
  const { session } = useAccountState();
  const base = useServiceBaseUrl();
  useEffect(() => {
    if (insideShell())
      account()
        .initAccount()
        .catch(() => {});
  }, []);
  const signedIn = session !== null;
  useEffect(() => {
    if (!refreshesCatalog || !signedIn || base === null || base === '') return;
    void refreshWindowCatalog(base);
  }, [refreshesCatalog, signedIn, base]);
}
