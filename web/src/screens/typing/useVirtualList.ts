// The typing view's history as a virtual list: only the items near the viewport are drawn, the
// opened card measured as it grows; a wheel turn past the end (once it rested there for 200 ms)
// loads the next page; the opened card is scrolled into view when it changes. Also the heights
// of the two docks, published for the stylesheet.

import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type MutableRefObject, type RefObject } from 'react';
import type { Mirror } from '../../dictation/controller';
import type { FeedLoader } from './feed';
import type { Item } from './historyItems';

const ROW_BASE = 58;
const ROW_LINE = 20;
const GROUP_HEIGHT = 34;
const OVERSCAN = 600;

export interface VirtualList {
  listRef: RefObject<HTMLDivElement | null>;
  /** The card's element, measured while it is drawn. */
  cardRef: (el: HTMLDivElement | null) => void;
  offsets: number[];
  totalHeight: number;
  firstVisible: number;
  lastVisible: number;
  heightOf: (item: Item) => number;
}

export function useVirtualList(deps: {
  feedRef: RefObject<HTMLDivElement | null>;
  items: Item[];
  nextOffset: number | null;
  loader: FeedLoader;
  latest: MutableRefObject<Mirror>;
  openedId: string | null;
}): VirtualList {
  const { feedRef, items, nextOffset, loader, latest, openedId } = deps;
  const listRef = useRef<HTMLDivElement>(null);
  const [viewport, setViewport] = useState({ top: 0, height: 800 });
  const [cardHeight, setCardHeight] = useState(320);
  const atEnd = useRef({ armed: false, timer: null as ReturnType<typeof setTimeout> | null });
  const measureViewport = useCallback(() => {
    const feedEl = feedRef.current;
    const listEl = listRef.current;
    if (feedEl === null || listEl === null) return;
    const top = feedEl.scrollTop - listEl.offsetTop;
    setViewport((v) => (v.top === top && v.height === feedEl.clientHeight ? v : { top, height: feedEl.clientHeight }));
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
  const isAtEnd = () => {
    const el = feedRef.current;
    return el !== null && el.scrollHeight - el.scrollTop - el.clientHeight <= 20;
  };
  const checkEnd = useCallback(() => {
    const state = atEnd.current;
    if (!isAtEnd()) {
      state.armed = false;
      if (state.timer !== null) clearTimeout(state.timer);
      state.timer = null;
      return;
    }
    if (state.armed || state.timer !== null) return;
    state.timer = setTimeout(() => {
      state.timer = null;
      if (isAtEnd()) state.armed = true;
    }, 200);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
  useEffect(() => {
    const el = feedRef.current;
    if (el === null) return;
    let frame = 0;
    const onScroll = () => {
      cancelAnimationFrame(frame);
      frame = requestAnimationFrame(measureViewport);
      checkEnd();
    };
    const onWheel = (event: WheelEvent) => {
      if (latest.current.phase !== 'ready') return;
      const state = atEnd.current;
      if (!isAtEnd()) {
        state.armed = false;
        if (state.timer !== null) clearTimeout(state.timer);
        state.timer = null;
        return;
      }
      if (event.deltaY <= 0) return;
      if (state.armed) {
        if (loader.canLoadMore()) {
          state.armed = false;
          void loader.load(false);
        }
      } else {
        if (state.timer !== null) clearTimeout(state.timer);
        state.timer = null;
        checkEnd();
      }
    };
    const resize = new ResizeObserver(() => measureViewport());
    resize.observe(el);
    el.addEventListener('scroll', onScroll, { passive: true });
    el.addEventListener('wheel', onWheel, { passive: true });
    measureViewport();
    return () => {
      cancelAnimationFrame(frame);
      resize.disconnect();
      el.removeEventListener('scroll', onScroll);
      el.removeEventListener('wheel', onWheel);
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [measureViewport, checkEnd, loader]);
  useEffect(() => checkEnd(), [items.length, nextOffset, checkEnd]);
  useLayoutEffect(() => measureViewport());

  const heightOf = (item: Item) => (item.kind === 'group' ? GROUP_HEIGHT : item.kind === 'card' ? cardHeight : ROW_BASE + ROW_LINE * item.lines);
  const offsets = useMemo(() => {
    const out = new Array<number>(items.length + 1);
    out[0] = 0;
    for (let i = 0; i < items.length; i++) out[i + 1] = (out[i] as number) + heightOf(items[i] as Item);
    return out;
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [items, cardHeight]);
  const totalHeight = offsets[items.length] ?? 0;
  const firstVisible = Math.max(0, upperBound(offsets, viewport.top - OVERSCAN) - 1);
  const lastVisible = Math.min(items.length, upperBound(offsets, viewport.top + viewport.height + OVERSCAN));
  const cardObserver = useRef<ResizeObserver | null>(null);
  const cardRef = useCallback((el: HTMLDivElement | null) => {
    cardObserver.current?.disconnect();
    if (el === null) return;
    cardObserver.current = new ResizeObserver(() => setCardHeight(Math.max(80, Math.ceil(el.getBoundingClientRect().height))));
    cardObserver.current.observe(el);
  }, []);

  // The opened card is scrolled into view when it changes.
  useEffect(() => {
    if (openedId === null) return;
    const index = items.findIndex((i) => i.kind === 'card');
    const feedEl = feedRef.current;
    const listEl = listRef.current;
    if (index < 0 || feedEl === null || listEl === null) return;
    const top = listEl.offsetTop + (offsets[index] as number);
    const bottom = top + heightOf(items[index] as Item);
    if (top < feedEl.scrollTop) feedEl.scrollTop = top;
    else if (bottom > feedEl.scrollTop + feedEl.clientHeight) feedEl.scrollTop = Math.max(top, bottom - feedEl.clientHeight);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [openedId]);

  return { listRef, cardRef, offsets, totalHeight, firstVisible, lastVisible, heightOf };
}

/** Published dock heights. */
export function useDockHeights(): {
  rootRef: RefObject<HTMLDivElement | null>;
  topDock: RefObject<HTMLDivElement | null>;
  bottomDock: RefObject<HTMLDivElement | null>;
} {
  const topDock = useRef<HTMLDivElement>(null);
  const bottomDock = useRef<HTMLDivElement>(null);
  const rootRef = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const root = rootRef.current;
    if (root === null) return;
    const publish = () => {
      root.style.setProperty('--typing-topdock-height', `${topDock.current?.offsetHeight ?? 0}px`);
      root.style.setProperty('--typing-dock-height', `${bottomDock.current?.offsetHeight ?? 0}px`);
    };
    const observer = new ResizeObserver(publish);
    if (topDock.current !== null) observer.observe(topDock.current);
    if (bottomDock.current !== null) observer.observe(bottomDock.current);
    publish();
    return () => observer.disconnect();
  }, []);
  return { rootRef, topDock, bottomDock };
}

/** The first index whose offset is greater than `value`. */
function upperBound(offsets: number[], value: number): number {
  let lo = 0;
  let hi = offsets.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if ((offsets[mid] as number) <= value) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}
