// A component's subscriptions for as long as it stays mounted with the same dependencies.

import { useEffect, type DependencyList } from 'react';
import { unsubscriber, unsubscribers, type Subscribed } from './subscription';

/**
 * Runs `subscribe` when the component mounts and whenever `deps` change, and ends what it
 * subscribed when the component unmounts or before the next run, also a subscription that
 * arrives only later. `live()` answers false from then on, for late answers of the handlers and
 * reads it started. `subscribe` may subscribe to nothing.
 */
export function useSubscription(subscribe: (live: () => boolean) => Subscribed | readonly Subscribed[] | void, deps: DependencyList): void {
  useEffect(() => {
    let live = true;
    const made = subscribe(() => live);
    const end = made === undefined ? null : Array.isArray(made) ? unsubscribers(made) : unsubscriber(made as Subscribed);
    return () => {
      live = false;
      end?.();
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, deps);
}
