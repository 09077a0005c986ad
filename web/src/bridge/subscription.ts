// Ending subscriptions that may still be on their way. Listening to the core answers with a
// promise of the unlisten; whoever subscribed (a component, a session, a controller task) ends
// it through `unsubscriber`, which unlistens at once when the subscription has arrived and on
// its arrival when it has not. A subscription that failed has nothing to end. A page-local
// subscription answers its unlisten at once and is ended the same way.

import type { Unlisten } from './bridge';

/** A subscription to the core (its unlisten still on its way) or a page-local one. */
export type Subscribed = Promise<Unlisten> | Unlisten;

/** The end of `subscribed`: a second call does nothing. */
export function unsubscriber(subscribed: Subscribed): Unlisten {
  let ended = false;
  let unlisten: Unlisten | null = null;
  if (typeof subscribed === 'function') unlisten = subscribed;
  else
    subscribed.then(
      (u) => {
        if (ended) u();
        else unlisten = u;
      },
      () => {},
    );
  return () => {
    if (ended) return;
    ended = true;
    const u = unlisten;
    unlisten = null;
    u?.();
  };
}

/** Ends every one of `subscriptions`, in their order. */
export function unsubscribers(subscriptions: readonly Subscribed[]): Unlisten {
  const ends = subscriptions.map(unsubscriber);
  return () => {
    for (const end of ends) end();
  };
}
