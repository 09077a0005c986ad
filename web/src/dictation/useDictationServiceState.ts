// The window's one service-state watcher over the bridge and the page's fetch, and the hook the
// views read it through.

import { useEffect, useState } from 'react';
import { bridge, operations } from '../bridge';
import { unsubscriber } from '../bridge/subscription';
import { appFetch } from '../net';
import { ServiceStateWatcher } from './serviceState';

let instance: ServiceStateWatcher | null = null;

export function serviceStateWatcher(): ServiceStateWatcher {
  instance ??= new ServiceStateWatcher({
    insideShell: () => bridge().insideShell(),
    invoke: (cmd) => bridge().invoke(cmd),
    fetch: (url, signal) => appFetch(url, { method: 'GET', signal }),
    setTimeout: (fn, ms) => window.setTimeout(fn, ms),
    clearTimeout: (handle) => window.clearTimeout(handle as number),
  });
  return instance;
}

/**
 * The service state text ("ok", "offline", "service_down"); refreshed on mount, on every
 * published dictation state and, with the back-off reset, whenever the window gains the focus.
 */
export function useDictationServiceState(base: string): string {
  const watcher = serviceStateWatcher();
  const [state, setState] = useState(() => watcher.state().state);

  useEffect(() => {
    watcher.setBase(base);
  }, [watcher, base]);

  useEffect(() => {
    const unsubscribe = watcher.subscribe(setState);
    setState(watcher.state().state);
    void watcher.refresh();
    const offState = unsubscriber(operations().onDictationState(() => void watcher.refresh()));
    const onFocus = () => void watcher.recheckNow();
    window.addEventListener('focus', onFocus);
    return () => {
      window.removeEventListener('focus', onFocus);
      offState();
      unsubscribe();
    };
  }, [watcher]);

  return state;
}
