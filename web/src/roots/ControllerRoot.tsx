// Root of the hidden controller window: no visible content; it will host the background work.

import { StatusLine } from './StatusLine';

export function ControllerRoot({ label }: { label: string }) {
  return (
    <div className="controller-root" data-root="controller" data-window={label} aria-hidden="true">
      <StatusLine label={label} />
    </div>
  );
}
