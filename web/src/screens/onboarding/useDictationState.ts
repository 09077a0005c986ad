// The dictation state as the core publishes it; windows drop revisions older than the one held.

import { useState } from 'react';
import { account } from '../../account';
import { operations, type DictationState } from '../../bridge';
import { useSubscription } from '../../bridge/useSubscription';
import { isKeyringFailure } from '../../errors/errorTexts';

export function useDictationState(): DictationState | null {
  const [state, setState] = useState<DictationState | null>(null);
  useSubscription(
    (live) =>
      operations().onDictationState((next) => {
        if (!live() || next === null || typeof next !== 'object') return;
        setState((held) => {
          const a = typeof held?.['revision'] === 'number' ? held['revision'] : -1;
          const b = typeof next['revision'] === 'number' ? next['revision'] : Infinity;
          return b < a ? held : next;
        });
      }),
    [],
  );
  return state;
}

/**
 * A read made again on every change, whose answers may come back in any order (the core answers
 * calls on several threads): only the answer of the latest read is taken, so the session read
 * before a sign-out never outlives the one read after it.
 */
export function latestRead<T>(read: () => Promise<T>, take: (value: T) => void, fail: (error: unknown) => void): () => void {
  let latest = 0;
  return () => {
    const mine = ++latest;
    read().then(
      (value) => {
        if (mine === latest) take(value);
      },
      (error: unknown) => {
        if (mine === latest) fail(error);
      },
    );
  };
}

export interface SessionRead {
  signedIn: boolean;
  /** The last read failed because the keyring is locked, missing or silent. */
  keyringUnavailable: boolean;
  /** The window's first read has not answered yet (a slow keyring may take seconds). */
  reading: boolean;
}

/**
 * Whether someone is signed in, kept current by the session events of the other windows and by
 * this window's own account client (a sign-in or sign-out made here sends this window no event).
 * The core tells every window once a keyring that failed a read answers again.
 */
export function useSessionRead(): SessionRead {
  const [state, setState] = useState<SessionRead>({ signedIn: false, keyringUnavailable: false, reading: true });
  useSubscription((live) => {
    const read = latestRead(
      () => operations().getAuthSession(),
      (session) => live() && setState({ signedIn: session !== null && session !== undefined && session !== '', keyringUnavailable: false, reading: false }),
      (error: unknown) => {
        if (!live()) return;
        if (isKeyringFailure(error)) setState({ signedIn: false, keyringUnavailable: true, reading: false });
        else setState((held) => (held.reading ? { ...held, reading: false } : held));
      },
    );
    read();
    return [operations().onAuthSessionChanged(() => void read()), account().onAccountChanged(() => void read())];
  }, []);
  return state;
}

export function useSignedIn(): boolean {
  return useSessionRead().signedIn;
}
