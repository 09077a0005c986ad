// The typing view's history: the feed with its search (a search that finds other entries opens
// the first one), the statistics, the reloads that changes of the history ask for, and the mark
// of the first drawn page.

import { useCallback, useEffect, useMemo, useRef, useState, type MutableRefObject } from 'react';
import type { Operations } from '../../bridge/operations';
import { useSubscription } from '../../bridge/useSubscription';
import type { Mirror } from '../../dictation/controller';
import { mark } from '../../perf/marks';
import { entryId, FeedLoader, type FeedState, type Page } from './feed';

const str = (v: unknown): string => (typeof v === 'string' ? v : '');

export interface HistoryFeed {
  feed: FeedState;
  search: string;
  setSearch: (search: string) => void;
  loader: FeedLoader;
  stats: unknown;
  loadStats: () => void;
  /** What opens a dictation; the opened card sets it. */
  openRef: MutableRefObject<(id?: string) => Promise<boolean>>;
}

export function useHistoryFeed(ops: Operations, latest: MutableRefObject<Mirror>): HistoryFeed {
  const [feed, setFeed] = useState<FeedState>({ entries: [], nextOffset: null, initialLoading: true, loadingMore: false, failed: false });
  const [search, setSearch] = useState('');
  const autoOpenSearch = useRef<string | null>(null);
  const openRef = useRef<(id?: string) => Promise<boolean>>(async () => false);
  const loader = useMemo(
    () =>
      new FeedLoader(
        (query, limit, offset) => ops.listDictations(query, limit, offset) as Promise<Page>,
        (state, reset) => {
          setFeed(state);
          if (!reset) return;
          const query = loaderRef.current?.query.trim() ?? '';
          if (query === '') {
            autoOpenSearch.current = null;
            return;
          }
          const owner = latest.current.dictationId;
          const first = state.entries[0];
          if (first === undefined) return;
          if (autoOpenSearch.current !== query || !state.entries.some((e) => entryId(e) === owner)) {
            autoOpenSearch.current = query;
            if (entryId(first) !== owner) void openRef.current(entryId(first));
          }
        },
      ),
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [ops],
  );
  const loaderRef = useRef<FeedLoader | null>(loader);
  loaderRef.current = loader;
  useEffect(() => loader.setSearch(search), [loader, search]);

  const [stats, setStats] = useState<unknown>(null);
  const statsSeq = useRef(0);
  const loadStats = useCallback(() => {
    const mine = ++statsSeq.current;
    ops.statsOverviews().then(
      (v) => mine === statsSeq.current && setStats(v),
      () => {},
    );
  }, [ops]);
  useEffect(() => loadStats(), [loadStats]);

  return { feed, search, setSearch, loader, stats, loadStats, openRef };
}

/** Changes of the history: the list, the statistics and the opened card's title. */
export function useHistoryChanges(
  ops: Operations,
  loader: FeedLoader,
  loadStats: () => void,
  latest: MutableRefObject<Mirror>,
  setOpenedTitle: (title: string) => void,
): void {
  useSubscription(
    () =>
      ops.onDictationEvent<{ kind?: unknown; id?: unknown; title?: unknown; titleKind?: unknown }>('dictations-changed', (e) => {
        const kind = e?.kind;
        if (kind === 'title' && typeof e.id === 'string' && loader.retitle(e.id, e.title, e.titleKind)) {
          // Title only.
        } else void loader.load(true);
        if (kind === 'content') loadStats();
        const mine = latest.current.dictationId;
        if (kind === 'title' && e.id === mine && e.titleKind !== 'provisional' && str(e.title).trim() !== '') setOpenedTitle(str(e.title).trim());
      }),
    [ops, loader, loadStats],
  );
}

/** The first drawn page of the history, for the start-up timeline. */
export function useFirstPaintMark(entries: number): void {
  const firstPaint = useRef(false);
  useEffect(() => {
    if (firstPaint.current || entries === 0) return;
    firstPaint.current = true;
    requestAnimationFrame(() => requestAnimationFrame(() => mark('typing-feed-first-paint')));
  }, [entries]);
}
