// One line naming the window and the state of its connection to the app.

import { pick } from '../i18n/locale';
import { bridgeStateText, useBridgeState } from './useBridgeState';

export function StatusLine({ label }: { label: string | null }) {
  const state = useBridgeState();
  return (
    <p className="status-line" data-state={state}>
      <span className="status-window">{label ?? pick('ohne Fenster', 'no window')}</span>
      <span className="status-text">{bridgeStateText(state)}</span>
    </p>
  );
}
