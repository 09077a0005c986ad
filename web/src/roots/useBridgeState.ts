// React hooks over the bridge: the connection state and the window label.

import { useEffect, useState } from 'react';
import { bridge, type BridgeState } from '../bridge';
import { text } from '../i18n/locale';

export function useBridgeState(): BridgeState {
  const [state, setState] = useState<BridgeState>(() => bridge().state());
  useEffect(() => {
    setState(bridge().state());
    return bridge().onStateChange(setState);
  }, []);
  return state;
}

/** undefined while the label is not known yet; null outside the app. */
export function useWindowLabel(): string | null | undefined {
  const [label, setLabel] = useState<string | null | undefined>(() => {
    const b = bridge();
    return b.insideShell() ? (b.currentWindowLabel() ?? undefined) : null;
  });
  useEffect(() => {
    let live = true;
    void bridge()
      .windowLabel()
      .then((value) => {
        if (live) setLabel(value);
      });
    return () => {
      live = false;
    };
  }, []);
  return label;
}

const STATE_KEYS: Record<BridgeState, string> = {
  connecting: 'bridgeStateConnecting',
  connected: 'bridgeStateConnected',
  disconnected: 'bridgeStateDisconnected',
  outside: 'bridgeStateOutside',
};

export const bridgeStateText = (state: BridgeState): string => text(STATE_KEYS[state]);
