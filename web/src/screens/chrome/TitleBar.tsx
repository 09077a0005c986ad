// The title bar of the application windows: settings on the left, the product name in the
// middle, minimise and hide on the right. With native decorations only a plain bar is drawn.

import type { PointerEvent, ReactNode } from 'react';
import { operations } from '../../bridge';
import { text } from '../../i18n/locale';
import { DRAG_REGION_ATTRIBUTE, startsWindowDrag } from './drag';

export interface TitleBarProps {
  nativeDecorations: boolean;
  settingsOpen: boolean;
  onToggleSettings: () => void;
  status?: ReactNode;
}

function GearIcon() {
  return (
    <svg viewBox="0 0 24 24" width="16" height="16" aria-hidden="true" focusable="false">
      <path
        fill="currentColor"
        d="M19.14 12.94a7.1 7.1 0 0 0 .05-.94 7.1 7.1 0 0 0-.05-.94l2.03-1.58a.5.5 0 0 0 .12-.64l-1.92-3.32a.5.5 0 0 0-.6-.22l-2.39.96a7 7 0 0 0-1.63-.94l-.36-2.54a.5.5 0 0 0-.5-.42h-3.84a.5.5 0 0 0-.5.42l-.36 2.54a7 7 0 0 0-1.63.94l-2.39-.96a.5.5 0 0 0-.6.22L2.65 8.84a.5.5 0 0 0 .12.64l2.03 1.58a7.1 7.1 0 0 0 0 1.88l-2.03 1.58a.5.5 0 0 0-.12.64l1.92 3.32a.5.5 0 0 0 .6.22l2.39-.96c.5.38 1.05.7 1.63.94l.36 2.54a.5.5 0 0 0 .5.42h3.84a.5.5 0 0 0 .5-.42l.36-2.54a7 7 0 0 0 1.63-.94l2.39.96a.5.5 0 0 0 .6-.22l1.92-3.32a.5.5 0 0 0-.12-.64ZM12 15.5A3.5 3.5 0 1 1 12 8.5a3.5 3.5 0 0 1 0 7Z"
      />
    </svg>
  );
}

export function TitleBar({ nativeDecorations, settingsOpen, onToggleSettings, status }: TitleBarProps) {
  const name = (
    <span className="titlebar-name">
      Orvi <span className="titlebar-accent">Daruza</span>
      {status}
    </span>
  );
  if (nativeDecorations) return <header className="titlebar is-plain">{name}</header>;

  const ops = operations();
  // The bar is the shell's drag region: a press outside its buttons moves the window.
  const onPointerDown = (event: PointerEvent<HTMLElement>) => {
    const inside = (event.target as Element).closest?.('[data-no-drag],button');
    if (event.button !== 0 || inside) return;
    ops.startDragging().catch(() => {});
  };
  return (
    <header className="titlebar" {...{ [DRAG_REGION_ATTRIBUTE]: 'deep' }} onPointerDown={onPointerDown}>
      <div className="titlebar-lead">
        <button
          type="button"
          className="titlebar-button"
          data-no-drag
          data-action="open-settings"
          title={text('settings')}
          aria-label={text('settings')}
          aria-pressed={settingsOpen}
          onClick={onToggleSettings}
        >
          <GearIcon />
        </button>
      </div>
      <div className="titlebar-centre">{name}</div>
      <div className="titlebar-trail">
        <button
          type="button"
          className="titlebar-button is-wide"
          data-no-drag
          title={text('minimize')}
          aria-label={text('minimize')}
          onClick={() => ops.minimizeWindow().catch(() => {})}
        >
          <svg viewBox="0 0 10 10" width="10" height="10" aria-hidden="true">
            <path d="M0 5h10" stroke="currentColor" strokeWidth="1" />
          </svg>
        </button>
        <button
          type="button"
          className="titlebar-button is-wide is-close"
          data-no-drag
          title={text('closeHideHint')}
          aria-label={text('closeHideHint')}
          onClick={() => ops.hideWindow().catch(() => {})}
        >
          <svg viewBox="0 0 10 10" width="10" height="10" aria-hidden="true">
            <path d="M0 0l10 10M10 0L0 10" stroke="currentColor" strokeWidth="1" />
          </svg>
        </button>
      </div>
    </header>
  );
}

/** Starts a window drag for a press on the shell outside the drag exclusions. */
export function onShellPointerDown(event: PointerEvent<HTMLElement>): void {
  if (!startsWindowDrag(event)) return;
  operations()
    .startDragging()
    .catch(() => {});
}
