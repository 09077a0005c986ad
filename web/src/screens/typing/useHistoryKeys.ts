// Keys and the context menu of the typing view's history: the arrows move through the history
// (and load more at its end), Space plays the opened dictation; the menu closes on an outside
// press, a wheel or Escape.

import { useEffect, useState, type Dispatch, type MouseEvent, type MutableRefObject, type SetStateAction } from 'react';
import type { Mirror } from '../../dictation/controller';
import { entryId, type FeedLoader, type ListEntry } from './feed';
import { spaceToggles, type PlayerView } from './player';

export interface Menu {
  entry: ListEntry;
  x: number;
  y: number;
}

/** Arrows through the history, Space for the player. Registered anew at every render. */
export function useHistoryKeyboard(deps: {
  latest: MutableRefObject<Mirror>;
  playerView: PlayerView;
  openedId: string | null;
  displayed: ListEntry[];
  playEntry: (entry: ListEntry) => void;
  menu: Menu | null;
  loader: FeedLoader;
  openDictation: (id?: string) => Promise<boolean>;
}): void {
  const { latest, playerView, openedId, displayed, playEntry, menu, loader, openDictation } = deps;
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.defaultPrevented || event.isComposing) return;
      if (event.key === ' ' && playerView.dictation !== null && playerView.dictation === openedId && spaceToggles(event)) {
        event.preventDefault();
        const entry = displayed.find((e) => entryId(e) === openedId);
        if (entry !== undefined) playEntry(entry);
        return;
      }
      if (event.key !== 'ArrowDown' && event.key !== 'ArrowUp') return;
      if (event.altKey || event.ctrlKey || event.metaKey || event.shiftKey || latest.current.phase !== 'ready' || menu !== null) return;
      const focus = document.activeElement as HTMLElement | null;
      if (focus !== null && (focus.isContentEditable || ['INPUT', 'TEXTAREA', 'SELECT'].includes(focus.tagName) || focus.closest('[role="dialog"],[role="menu"]') !== null)) return;
      const index = displayed.findIndex((e) => entryId(e) === latest.current.dictationId);
      let next: ListEntry | undefined;
      if (index < 0) next = displayed[0];
      else if (event.key === 'ArrowDown') {
        next = displayed[index + 1];
        if (next === undefined && loader.canLoadMore()) void loader.load(false);
      } else next = displayed[index - 1];
      event.preventDefault();
      if (next !== undefined) void openDictation(entryId(next));
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  });
}

export interface ContextMenu {
  menu: Menu | null;
  setMenu: Dispatch<SetStateAction<Menu | null>>;
  /** Delete was pressed once: the next press deletes. */
  armed: boolean;
  setArmed: Dispatch<SetStateAction<boolean>>;
  openMenu: (entry: ListEntry, event: MouseEvent) => void;
}

export function useContextMenu(): ContextMenu {
  const [menu, setMenu] = useState<Menu | null>(null);
  const [armed, setArmed] = useState(false);
  useEffect(() => {
    if (menu === null) return;
    const close = (event: Event) => {
      if (event.target instanceof Node && document.querySelector('.typing-menu')?.contains(event.target)) return;
      setMenu(null);
      setArmed(false);
    };
    const onKey = (event: KeyboardEvent) => {
      if (event.key === 'Escape') {
        event.preventDefault();
        setMenu(null);
        setArmed(false);
      }
    };
    window.addEventListener('pointerdown', close, true);
    window.addEventListener('wheel', close, true);
    window.addEventListener('keydown', onKey, true);
    return () => {
      window.removeEventListener('pointerdown', close, true);
      window.removeEventListener('wheel', close, true);
      window.removeEventListener('keydown', onKey, true);
    };
  }, [menu]);
  const openMenu = (entry: ListEntry, event: MouseEvent) => {
    const target = event.target as HTMLElement;
    if (target.closest('input,textarea,[contenteditable="true"]') !== null) return;
    const selection = window.getSelection();
    if (selection !== null && !selection.isCollapsed && (event.currentTarget as HTMLElement).contains(selection.anchorNode)) return;
    event.preventDefault();
    setArmed(false);
    setMenu({
      entry,
      x: Math.max(8, Math.min(event.clientX, window.innerWidth - 184)),
      y: Math.max(8, Math.min(event.clientY, window.innerHeight - 184)),
    });
  };
  return { menu, setMenu, armed, setArmed, openMenu };
}
