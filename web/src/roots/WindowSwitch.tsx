// Chooses the root of index.html from the window label: the controller root in "main", the
// application-window root everywhere else (and outside the app). Renders nothing until the
// label is known.

import { CONTROLLER_LABEL } from '../bridge';
import { AppWindowRoot } from './AppWindowRoot';
import { ControllerRoot } from './ControllerRoot';
import { useWindowLabel } from './useBridgeState';

export function WindowSwitch() {
  const label = useWindowLabel();
  if (label === undefined) return null;
  if (label === CONTROLLER_LABEL) return <ControllerRoot label={label} />;
  return <AppWindowRoot label={label} />;
}
