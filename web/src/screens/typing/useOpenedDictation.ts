// The opened dictation of the typing view: opening one (dropped when the run or the owner moved
// on meanwhile), its title as the history and the owner state name it, and the first opening of
// the newest entry once the history is in.

import { useCallback, useEffect, useRef, useState, type Dispatch, type MutableRefObject, type SetStateAction } from 'react';
import type { Operations, RunPhase } from '../../bridge/operations';
import { detailDictation, type DictationController, type Mirror } from '../../dictation/controller';
import type { EditSaving } from '../../dictation/editSaving';
import { text } from '../../i18n/locale';
import { notify } from '../../notices/store';
import { entryId, type FeedState, type Page } from './feed';
import type { Wipe } from './useRunReactions';

const str = (v: unknown): string => (typeof v === 'string' ? v : '');

export interface OpenedDictation {
  /** The opened dictation as the owner state holds it, or null. */
  opened: Record<string, unknown> | null;
  openedId: string | null;
  openedTitle: string;
  setOpenedTitle: (title: string) => void;
  /** True when the dictation was opened (or there was nothing to open); false when dropped. */
  openDictation: (id?: string) => Promise<boolean>;
}

export function useOpenedDictation(deps: {
  ops: Operations;
  controller: DictationController;
  edits: EditSaving;
  mirror: Mirror;
  latest: MutableRefObject<Mirror>;
  openRef: MutableRefObject<(id?: string) => Promise<boolean>>;
  setWipe: Dispatch<SetStateAction<Wipe | null>>;
}): OpenedDictation {
  const { ops, controller, edits, mirror, latest, setWipe } = deps;
  const [openedTitle, setOpenedTitle] = useState('');
  const openSeq = useRef(0);
  const openDictation = useCallback(
    async (id?: string): Promise<boolean> => {
      if (latest.current.phase !== 'ready') return false;
      const mine = ++openSeq.current;
      const ownerBefore = latest.current.dictationId;
      setWipe(null);
      const last = () => notify({ key: 'typing-last', kind: 'info', text: text('typingLastTranscriptionEmpty') });
      try {
        let target = id;
        if (target === undefined) {
          const page = (await ops.listDictations(null, 1, 0)) as Page;
          const first = page?.dictations?.[0];
          if (first === undefined) {
            last();
            return true;
          }
          target = entryId(first);
        }
        const detail = (await ops.loadDictation(target)) as Record<string, unknown> | null;
        if (mine !== openSeq.current || latest.current.phase !== 'ready' || latest.current.dictationId !== ownerBefore) return false;
        const dictation = detailDictation(detail);
        if (detail === null || dictation === null) {
          last();
          return true;
        }
        const summary = (detail['summary'] ?? {}) as Record<string, unknown>;
        const pendingText = edits.pendingText(target);
        const record = pendingText !== null ? { ...dictation, text: pendingText } : dictation;
        const title = summary['titleKind'] !== 'provisional' ? str(summary['title']).trim() : '';
        setOpenedTitle(title);
        controller.select(record, title, typeof summary['errorMessage'] === 'string' ? summary['errorMessage'] : null, detail);
        return true;
      } catch {
        notify({ key: 'typing-last', kind: 'error', text: text('typingLastTranscriptionEmpty') });
        return true;
      }
    },
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [ops, controller, edits],
  );
  deps.openRef.current = openDictation;

  // The opened dictation follows the owner state.
  const opened = mirror.dictationId !== null && mirror.dictation !== null ? mirror.dictation : null;
  const openedId = opened !== null ? String(opened['id'] ?? '') : null;
  useEffect(() => {
    if (mirror.dictationId !== null && mirror.dictationTitle !== '') setOpenedTitle(mirror.dictationTitle);
  }, [mirror.dictationId, mirror.dictationTitle]);

  return { opened, openedId, openedTitle, setOpenedTitle, openDictation };
}

/** First load: opens the newest entry once; an opening dropped meanwhile is tried again. */
export function useFirstOpen(deps: {
  feed: FeedState;
  opened: Record<string, unknown> | null;
  phase: RunPhase;
  search: string;
  introductionTour: boolean;
  openDictation: (id?: string) => Promise<boolean>;
  dictationId: string | null;
}): void {
  const { feed, opened, phase, search, introductionTour, openDictation, dictationId } = deps;
  const firstOpened = useRef(false);
  const [firstOpenTick, setFirstOpenTick] = useState(0);
  useEffect(() => {
    if (firstOpened.current || feed.initialLoading || introductionTour) return;
    if (opened !== null || phase !== 'ready' || search.trim() !== '') return;
    const first = feed.entries[0];
    if (first === undefined) return;
    firstOpened.current = true;
    // An opening dropped because the core named another dictation meanwhile is tried again.
    void openDictation(entryId(first)).then((done) => {
      if (done) return;
      firstOpened.current = false;
      setFirstOpenTick((t) => t + 1);
    });
  }, [feed, opened, phase, search, introductionTour, openDictation, dictationId, firstOpenTick]);
}
