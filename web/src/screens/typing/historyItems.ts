// The entries the typing view lists: the feed without the running dictation, with the opened
// dictation in front when the feed does not hold it (yet), grouped by day.

import { useMemo } from 'react';
import type { Mirror } from '../../dictation/controller';
import { text } from '../../i18n/locale';
import { entryDuration, entryId, groupOf, previewLines, type FeedState, type ListEntry } from './feed';

const str = (v: unknown): string => (typeof v === 'string' ? v : '');

export type Item = { kind: 'group'; key: string; label: string } | { kind: 'row' | 'card'; key: string; entry: ListEntry; lines: number };

export function useHistoryItems(deps: {
  feed: FeedState;
  mirror: Mirror;
  opened: Record<string, unknown> | null;
  openedId: string | null;
  openedTitle: string;
  searching: boolean;
}): { displayed: ListEntry[]; items: Item[] } {
  const { feed, mirror, opened, openedId, openedTitle, searching } = deps;
  const phase = mirror.phase;
  const displayed = useMemo(() => {
    let list = feed.entries;
    if (phase !== 'ready' && mirror.dictationId !== null && mirror.dictationId !== openedId) list = list.filter((e) => entryId(e) !== mirror.dictationId);
    if (!searching && opened !== null && openedId !== null && !list.some((e) => entryId(e) === openedId)) {
      // The opened dictation as loaded may predate the failure the run state now shows.
      const failed = mirror.dictationId === openedId && mirror.errorCode !== null && str(opened['error_code']) === '';
      const synthetic: ListEntry = {
        dictation: failed ? { ...opened, error_code: mirror.errorCode } : opened,
        title: openedTitle,
        titleKind: openedTitle !== '' ? 'model' : 'provisional',
        runCount: 1,
        audioSize: 0,
        errorMessage: null,
        retryAction: mirror.retryAction ?? 'none',
        recognitionSource: (mirror['recognitionSource'] as string | null | undefined) ?? null,
        cloudUpgrade: mirror['cloudUpgrade'] === true,
      };
      list = [synthetic, ...list];
    }
    return list;
  }, [feed.entries, phase, mirror, opened, openedId, openedTitle, searching]);

  const items = useMemo(() => {
    const now = new Date();
    const out: Item[] = [];
    let group: string | null = null;
    for (const entry of displayed) {
      const g = groupOf(entry.dictation['created_at'], now);
      if (g !== group) {
        group = g;
        out.push({ kind: 'group', key: `g-${g}-${out.length}`, label: text(g) });
      }
      const id = entryId(entry);
      const lines = entry.dictation['error_code'] ? 2 : previewLines(str(entry.dictation['text']), entryDuration(entry.dictation));
      out.push({ kind: id === openedId ? 'card' : 'row', key: id, entry, lines });
    }
    return out;
  }, [displayed, openedId]);

  return { displayed, items };
}
