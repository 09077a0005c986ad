// Root of the status window (pill.html).

import { StatusLine } from './StatusLine';
import { useWindowLabel } from './useBridgeState';

export function PillRoot() {
  const label = useWindowLabel();
  return (
    <div className="pill" data-root="pill" data-window={label ?? ''}>
      <StatusLine label={label ?? null} />
    </div>
  );
}
