// Eight invisible strips over the window border that resize the frameless window.

import type { PointerEvent } from 'react';
import { operations, type ResizeDirection } from '../../bridge';

const HANDLES: ReadonlyArray<readonly [ResizeDirection, string]> = [
  ['North', 'n'],
  ['South', 's'],
  ['West', 'w'],
  ['East', 'e'],
  ['NorthWest', 'nw'],
  ['NorthEast', 'ne'],
  ['SouthWest', 'sw'],
  ['SouthEast', 'se'],
];

export function ResizeHandles() {
  const start = (direction: ResizeDirection) => (event: PointerEvent<HTMLDivElement>) => {
    if (event.button !== 0) return;
    event.stopPropagation();
    event.preventDefault();
    operations()
      .startResizeDragging(direction)
      .catch(() => {});
  };
  return (
    <div className="resize-handles-host" aria-hidden="true">
      {HANDLES.map(([direction, edge]) => (
        <div key={direction} className={`resize-handle resize-handle-${edge}`} data-direction={direction} onPointerDown={start(direction)} />
      ))}
    </div>
  );
}
