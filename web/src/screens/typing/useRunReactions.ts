// What the typing view does when the run moves on: the feed scrolled up for a new recording and
// the notices of a failed run, the inserted badge, the text wipe of a running text action, and
// the log record of a text action's first drawn result.

import { useEffect, useRef, useState, type Dispatch, type RefObject, type SetStateAction } from 'react';
import type { Mirror } from '../../dictation/controller';
import { notify } from '../../notices/store';
import { failedImportText } from './importer';
import { log } from './typingLog';

/** The card's text wipe: from the text before the action to its stream or its result. */
export interface Wipe {
  previous: string;
  next: string;
  streaming: boolean;
}

/** Phase reactions: the feed scrolls up at a new recording; a failed run's notice. */
export function usePhaseReactions(mirror: Mirror, feedRef: RefObject<HTMLDivElement | null>, setRetryPending: (pending: boolean) => void): void {
  const phase = mirror.phase;
  const prevPhase = useRef(phase);
  const source = mirror['source'];
  useEffect(() => {
    const before = prevPhase.current;
    prevPhase.current = phase;
    if (phase === 'recording' && before !== 'recording') feedRef.current?.scrollTo({ top: 0 });
    if (phase === 'ready') setRetryPending(false);
    if (before !== 'working' || phase !== 'ready' || mirror.errorCode === null) return;
    const failedImport = failedImportText(source, mirror.dictationId, mirror.errorCode);
    if (failedImport !== null) {
      notify({ key: 'typing-file', kind: 'warn', text: failedImport });
    } else if (mirror.errorCode === 'audio_too_short') {
      notify({ key: 'typing-recording-too-short', kind: 'warn', text: mirror.error });
    }
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [phase, mirror.errorCode, mirror.error, mirror.dictationId, source]);
}

/** The inserted badge: until 5 s after `insertedAt`, cleared when dictation, text or time change. */
export function useInsertedBadge(mirror: Mirror): [string | null, Dispatch<SetStateAction<string | null>>] {
  const [insertedFor, setInsertedFor] = useState<string | null>(null);
  const insertedAt = mirror['insertedAt'];
  useEffect(() => {
    setInsertedFor(null);
    if (typeof insertedAt !== 'number' || mirror.dictationId === null) return;
    const left = insertedAt + 5000 - Date.now();
    if (left <= 0) return;
    setInsertedFor(mirror.dictationId);
    const timer = setTimeout(() => setInsertedFor(null), left);
    return () => clearTimeout(timer);
  }, [insertedAt, mirror.dictationId, mirror.text]);
  return [insertedFor, setInsertedFor];
}

/** Text wipe of a running text action. */
export function useTextWipe(mirror: Mirror, setWipe: Dispatch<SetStateAction<Wipe | null>>): void {
  const beforeAction = useRef<string>('');
  const prevAction = useRef<{ id: string | null; busy: string | null; applied: string | null; streamed: string | null }>({
    id: null,
    busy: null,
    applied: null,
    streamed: null,
  });
  useEffect(() => {
    const prev = prevAction.current;
    const now = { id: mirror.dictationId, busy: mirror.actionBusy, applied: mirror.appliedAction, streamed: prev.streamed };
    if (now.busy !== null && prev.busy === null) beforeAction.current = mirror.text;
    const stream = mirror.actionStream ?? '';
    if (now.id !== prev.id) setWipe(null);
    else if (now.busy !== null && stream.trim() !== '') {
      setWipe({ previous: beforeAction.current, next: stream, streaming: true });
      now.streamed = now.busy;
    } else if (now.applied !== prev.applied && now.applied !== null && now.applied === prev.streamed) {
      setWipe({ previous: beforeAction.current, next: mirror.text, streaming: false });
      now.streamed = null;
    } else if (now.busy !== null || (now.busy === null && now.applied === null)) setWipe(null);
    prevAction.current = now;
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [mirror.dictationId, mirror.actionBusy, mirror.appliedAction, mirror.actionStream, mirror.text]);
}

/** The time from a chip press to the first drawn result of its action, logged once per action. */
export function useActionFirstRender(mirror: Mirror): { current: number | null } {
  const pressedAt = useRef<number | null>(null);
  const firstRender = useRef<string | null>(null);
  useEffect(() => {
    const started = pressedAt.current;
    if (started === null) return;
    const shown = (mirror.actionBusy !== null && (mirror.actionStream ?? '').trim() !== '') || mirror.appliedAction !== null;
    if (!shown) return;
    const key = `${mirror.dictationId}:${mirror.actionBusy ?? mirror.appliedAction}`;
    if (firstRender.current === key) return;
    firstRender.current = key;
    pressedAt.current = null;
    log('info', JSON.stringify({ event: 'typing_action_first_render', startedAt: started, durationMs: Math.max(0, Date.now() - started) }));
  }, [mirror.actionBusy, mirror.actionStream, mirror.appliedAction, mirror.dictationId]);
  return pressedAt;
}
