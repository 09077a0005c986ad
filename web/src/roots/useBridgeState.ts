// React hooks over the bridge: the connection state and the window label.

import { useEffect, useState } from 'react';
import { bridge, type BridgeState } from '../bridge';
import { pick } from '../i18n/locale';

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

const STATE_TEXT: Record<BridgeState, readonly [de: string, en: string]> = {
  connecting: ['Verbindung zur App wird aufgebaut …', 'Connecting to the app …'],
  connected: ['Mit der App verbunden', 'Connected to the app'],
  disconnected: ['Verbindung zur App unterbrochen', 'Connection to the app lost'],
  outside: ['Browser-Vorschau (nicht in der App)', 'Browser preview (not in the app)'],
};

export function bridgeStateText(state: BridgeState): string {
  const [de, en] = STATE_TEXT[state];
  return pick(de, en);
}
