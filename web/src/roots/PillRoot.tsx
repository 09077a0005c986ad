// Root of the status window (pill.html): the full pill, or the compact one when the appearance
// asks for it; invisible while asleep.

import { FullPill } from '../pill/FullPill';
import { MiniPill } from '../pill/MiniPill';
import { usePillPage } from '../pill/usePillPage';
import { useWindowLabel } from './useBridgeState';

export function PillRoot() {
  const label = useWindowLabel();
  const page = usePillPage();
  const compact = page.appearance?.['style'] === 'mini';
  return (
    <div
      className="pill"
      data-root="pill"
      data-window={label ?? ''}
      data-layout={compact ? 'mini' : 'full'}
      data-asleep={page.derived.asleep ? '1' : undefined}
      data-fresh={page.fresh ? '1' : undefined}
      data-position={page.appearance?.['position'] === 'bottom' ? 'bottom' : 'top'}
      data-expand={page.clickMode ? 'click' : 'hover'}
      data-phase={page.derived.phase}
      onMouseEnter={() => page.setHovered(true)}
      onMouseLeave={() => page.setHovered(false)}
    >
      {compact ? <MiniPill page={page} /> : <FullPill page={page} />}
    </div>
  );
}
