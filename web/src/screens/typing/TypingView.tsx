// The typing view, the home screen of the application window: the search and banner dock, the
// feed (statistics line, live cards, the history by day with the opened dictation as a card)
// and the composer with the record bar. The current dictation belongs to the delivery layer;
// the view reads the controller's mirror and sends owner intents.

import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from 'react';
import { assetUrl, operations, reportDrop } from '../../bridge';
import { audioSourceSpeed } from '../../bridge/operations';
import { unsubscriber } from '../../bridge/subscription';
import { useSubscription } from '../../bridge/useSubscription';
import { catalog } from '../../catalog';
import { mark } from '../../perf/marks';
import { displayedFailureText, errorText, longTextForCode, shortFailureText } from '../../errors/errorTexts';
import { numberLocale, text } from '../../i18n/locale';
import { BannerSlot } from '../../notices/BannerSlot';
import type { Banner } from '../../notices/banner';
import { dismiss, notify } from '../../notices/store';
import type { Settings } from '../../settings/defaults';
import type { TextAction } from '../../settings/textActions';
import { windowDictation, useDictationMirror } from '../../dictation/windowController';
import { detailDictation } from '../../dictation/controller';
import { Chips } from './Chips';
import { DictationCard } from './DictationCard';
import { displayTitle, entryDuration, entryId, FeedLoader, formatSpan, groupOf, nextRange, previewLines, rangeName, statsLine, type FeedState, type ListEntry, type Page } from './feed';
import { DROP_REPEAT_MS, extensionOf, failedImportText, firstAudioPath, ImportController, importFailureText } from './importer';
import { ImportDialog } from './ImportDialog';
import { RecordingMeter, LevelMeter, StageProgress } from './LevelMeter';
import { firstLanguage, recordingOptions } from './requests';
import { Icon } from './Icon';
import { AudioPlayer, spaceToggles, type MediaLike, type PlayerView } from './player';

import type { Readiness } from '../../dictation/readiness';
export type { Readiness };

export interface TypingViewProps {
  settings: Settings;
  readiness: Readiness;
  introductionTour: boolean;
  credits: boolean;
  banner: Banner | null;
  onSignIn?: () => void;
  onStatsRange: (range: string) => void;
}

const str = (v: unknown): string => (typeof v === 'string' ? v : '');
const ROW_BASE = 58;
const ROW_LINE = 20;
const GROUP_HEIGHT = 34;
const OVERSCAN = 600;

type Item = { kind: 'group'; key: string; label: string } | { kind: 'row' | 'card'; key: string; entry: ListEntry; lines: number };

function log(source: string, message: string): void {
  void operations().logDiagnostics(source, message);
}

export function TypingView(props: TypingViewProps) {
  const { settings, readiness } = props;
  const ops = operations();
  const [mirror, controller] = useDictationMirror();
  const { edits } = windowDictation();
  const phase = mirror.phase;
  const latest = useRef(mirror);
  latest.current = mirror;

  // --- history feed ---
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
    [ops],
  );
  const loaderRef = useRef<FeedLoader | null>(loader);
  loaderRef.current = loader;
  useEffect(() => loader.setSearch(search), [loader, search]);

  // --- statistics ---
  const [stats, setStats] = useState<unknown>(null);
  const statsSeq = useRef(0);
  const loadStats = useCallback(() => {
    const mine = ++statsSeq.current;
    ops.statsOverviews().then((v) => mine === statsSeq.current && setStats(v), () => {});
  }, [ops]);
  useEffect(() => loadStats(), [loadStats]);

  // --- opened card ---
  const [openedTitle, setOpenedTitle] = useState('');
  const openSeq = useRef(0);
  /** True when the dictation was opened (or there was nothing to open); false when dropped. */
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
    [ops, controller, edits],
  );
  openRef.current = openDictation;

  // The opened dictation follows the owner state.
  const opened = mirror.dictationId !== null && mirror.dictation !== null ? mirror.dictation : null;
  const openedId = opened !== null ? String(opened['id'] ?? '') : null;
  useEffect(() => {
    if (mirror.dictationId !== null && mirror.dictationTitle !== '') setOpenedTitle(mirror.dictationTitle);
  }, [mirror.dictationId, mirror.dictationTitle]);

  // Changes of the history: the list, the statistics and the card's title.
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

  // The first drawn page of the history, for the start-up timeline.
  const firstPaint = useRef(false);
  useEffect(() => {
    if (firstPaint.current || feed.entries.length === 0) return;
    firstPaint.current = true;
    requestAnimationFrame(() => requestAnimationFrame(() => mark('typing-feed-first-paint')));
  }, [feed.entries.length]);

  // First load: open the newest entry once.
  const firstOpened = useRef(false);
  const [firstOpenTick, setFirstOpenTick] = useState(0);
  useEffect(() => {
    if (firstOpened.current || feed.initialLoading || props.introductionTour) return;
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
  }, [feed, opened, phase, search, props.introductionTour, openDictation, mirror.dictationId, firstOpenTick]);

  // --- view state ---
  const [copied, setCopied] = useState(false);
  const copyTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const [inserting, setInserting] = useState(false);
  const [insertedFor, setInsertedFor] = useState<string | null>(null);
  const [retryPending, setRetryPending] = useState(false);
  const [insightsOpen, setInsightsOpen] = useState(false);
  const [dragOver, setDragOver] = useState(false);
  const [menu, setMenu] = useState<{ entry: ListEntry; x: number; y: number } | null>(null);
  const [armed, setArmed] = useState(false);
  const [renaming, setRenaming] = useState<{ id: string; value: string } | null>(null);
  const [wipe, setWipe] = useState<{ previous: string; next: string; streaming: boolean } | null>(null);

  // Phase reactions.
  const feedRef = useRef<HTMLDivElement>(null);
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
  }, [phase, mirror.errorCode, mirror.error, mirror.dictationId, source]);

  // The inserted badge: until 5 s after `insertedAt`, cleared when dictation, text or time change.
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

  // Text wipe of a running text action.
  const beforeAction = useRef<string>('');
  const prevAction = useRef<{ id: string | null; busy: string | null; applied: string | null; streamed: string | null }>({ id: null, busy: null, applied: null, streamed: null });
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
  }, [mirror.dictationId, mirror.actionBusy, mirror.appliedAction, mirror.actionStream, mirror.text]);

  // --- player ---
  const audioRef = useRef<HTMLAudioElement>(null);
  const [playerView, setPlayerView] = useState<PlayerView>({ dictation: null, playing: false, current: 0, duration: 0, factor: 1 });
  const player = useMemo(
    () =>
      new AudioPlayer(() => audioRef.current as MediaLike | null, {
        resolveUrl: async (path) => {
          const folder = await ops.getAppDataPath();
          const joined = `${String(folder).replace(/[\\/]+$/, '')}/${path.replace(/^[\\/]+/, '')}`;
          return assetUrl(joined);
        },
        speedOf: (url) => audioSourceSpeed(url),
        log: (message) => log('warn', message),
        notify,
        onChange: () => setPlayerView(player.view),
      }),
    [ops],
  );
  useEffect(() => {
    if (playerView.dictation !== null && playerView.dictation !== openedId) player.close();
  }, [openedId, playerView.dictation, player]);
  useEffect(() => () => audioRef.current?.pause(), []);

  // --- import ---
  const [importTick, setImportTick] = useState(0);
  const importer = useMemo(
    () =>
      new ImportController({
        preview: (path) => ops.previewAudioFile(path),
        importFile: (request) => controller.importFile(request),
        discard: (id) => ops.discardAudioPreview(id),
        report: (error) => notify({ key: 'typing-file', kind: 'warn', text: importFailureText(error, errorText) }),
        onChange: () => setImportTick((t) => t + 1),
      }),
    [ops, controller],
  );
  void importTick;
  const importKey = `${str(settings['modelSource']) || 'orviki'}:${str(settings.service?.['baseUrl'])}`;
  useEffect(() => () => importer.cancel(), [importer, importKey]);
  useEffect(() => {
    if (phase !== 'ready') importer.cancel();
  }, [phase, importer]);

  const acceptFiles = useCallback(
    (paths: string[]) => {
      if (latest.current.phase !== 'ready') {
        log('debug', `file import ignored: phase=${latest.current.phase}`);
        return;
      }
      const path = firstAudioPath(paths);
      if (path === null) {
        log('warn', `file import rejected: no audio path (offered=${paths.length})`);
        notify({ key: 'typing-file', kind: 'warn', text: text('typingFileUnsupported') });
        return;
      }
      log('info', `file import accepted: ext=${extensionOf(path) ?? '?'}`);
      const request: Record<string, unknown> = { path, slot: 'transcription', recording: recordingOptions(settings), saveAudio: settings.history['saveAudio'] };
      const language = firstLanguage(settings);
      if (language !== undefined) request['language'] = language;
      void importer.start(request);
    },
    [settings, importer],
  );
  const pickFile = () => {
    if (phase !== 'ready') return;
    ops.pickAudioFile().then(
      (path) => {
        if (typeof path === 'string' && path !== '') acceptFiles([path]);
      },
      (error) => notify({ key: 'typing-file', kind: 'warn', text: importFailureText(error, errorText) }),
    );
  };

  // Drops: the page's drag events over the composer and the shell's window drop.
  const composerRef = useRef<HTMLDivElement>(null);
  const inside = useRef(false);
  const lastDrop = useRef(0);
  useEffect(() => {
    const within = (event: DragEvent) => {
      const box = composerRef.current?.getBoundingClientRect();
      return box !== undefined && event.clientX >= box.left && event.clientX <= box.right && event.clientY >= box.top && event.clientY <= box.bottom;
    };
    const over = (event: DragEvent) => {
      event.preventDefault();
      inside.current = within(event);
      setDragOver(inside.current && latest.current.phase === 'ready');
      if (event.type === 'dragenter') log('debug', `file drag enter: inside=${inside.current} phase=${latest.current.phase}`);
    };
    const leave = (event: DragEvent) => {
      if (event.relatedTarget !== null) return;
      inside.current = false;
      setDragOver(false);
    };
    // The page's drop carries no paths of its own; file URIs that it names (as file managers
    // put them) go to the shell, which reports them back as the window's drop.
    const drop = (event: DragEvent) => {
      event.preventDefault();
      setDragOver(false);
      if (within(event)) inside.current = true;
      const paths = dropPaths(event.dataTransfer);
      log('debug', `file drop (webview): insideEvent=${within(event)} paths=${paths.length} phase=${latest.current.phase}`);
      if (paths.length > 0) reportDrop(paths);
    };
    window.addEventListener('dragenter', over);
    window.addEventListener('dragover', over);
    window.addEventListener('dragleave', leave);
    window.addEventListener('drop', drop);
    const unlisten = unsubscriber(
      ops.onDictationEvent<{ type?: unknown; paths?: unknown }>('native-drop', (e) => {
        if (e?.type !== 'drop') return;
        const now = Date.now();
        if (now - lastDrop.current <= DROP_REPEAT_MS) return;
        if (!inside.current || latest.current.phase !== 'ready') {
          inside.current = false;
          setDragOver(false);
          log('debug', `file drop (window): ignored inside=${inside.current} phase=${latest.current.phase}`);
          return;
        }
        lastDrop.current = now;
        inside.current = false;
        setDragOver(false);
        const paths = Array.isArray(e.paths) ? e.paths.filter((p): p is string => typeof p === 'string') : [];
        log('debug', `file drop (window): accepted paths=${paths.length}`);
        acceptFiles(paths);
      }),
    );
    return () => {
      window.removeEventListener('dragenter', over);
      window.removeEventListener('dragover', over);
      window.removeEventListener('dragleave', leave);
      window.removeEventListener('drop', drop);
      unlisten();
    };
  }, [ops, acceptFiles]);

  // --- record bar ---
  const busyImport = importer.busy;
  const record = () => {
    if (phase === 'ready') {
      dismiss('typing-recording-failed');
      const request: Record<string, unknown> = {
        slot: 'transcription',
        recording: recordingOptions(settings),
        triggeredAtMs: Date.now(),
        saveAudio: settings.history['saveAudio'],
      };
      const language = firstLanguage(settings);
      if (language !== undefined) request['language'] = language;
      controller.startRecording(request).catch(() => notify({ key: 'typing-recording-failed', kind: 'error', text: text('dictationErrorRecordingFailed') }));
    } else if (phase === 'recording' && mirror.dictationId !== null) {
      controller.stop().catch(() => notify({ key: 'typing-recording-failed', kind: 'error', text: text('dictationErrorInternal') }));
    }
  };
  const pause = () =>
    ops.ownerIntent({ kind: 'setPaused', paused: !mirror.paused }).catch(() => notify({ key: 'typing-pause-failed', kind: 'error', text: text('typingPauseFailed') }));
  const cancel = () => {
    const wasWorking = phase === 'working';
    void controller.cancel().then(() => {
      if (wasWorking) notify({ key: 'typing-run-cancelled', kind: 'info', text: text('typingRunCancelled') });
    });
  };

  // --- chips ---
  const pressedAt = useRef<number | null>(null);
  const runAction = (action: TextAction) => {
    pressedAt.current = Date.now();
    void controller.runAction(action.id, action.prompt);
  };
  const undo = () => void controller.undoAction();
  const handoff = () => {
    const trimmed = latest.current.text.trim();
    ops
      .prepareOrvikiHandoff(trimmed)
      .then((id) => ops.openExternalUrl(`orviki://ask#id=${encodeURIComponent(String(id))}`))
      .then(
        () => notify({ key: 'typing-open-orviki', kind: 'info', text: text('typingOpenInOrviKiOpened') }),
        () => notify({ key: 'typing-open-orviki', kind: 'error', text: text('typingOpenInOrviKiFailed') }),
      );
  };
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
  const chipHandlers = { onRun: runAction, onUndo: undo, onHandoff: handoff };
  const retry = (id: string) => {
    setRetryPending(true);
    void controller.retry(id);
  };

  // --- card actions ---
  const copy = () => {
    ops.copyTextToClipboard(mirror.text).then(
      () => {
        setCopied(true);
        if (copyTimer.current !== null) clearTimeout(copyTimer.current);
        copyTimer.current = setTimeout(() => setCopied(false), 1200);
      },
      () => notify({ key: 'typing-copy-failed', kind: 'error', text: text('typingCopyFailed') }),
    );
  };
  const insert = () => {
    if (opened === null) return;
    const sent = mirror.text;
    setInserting(true);
    ops
      .insertDictation({
        language: opened['language'],
        recordingId: opened['id'],
        text: sent,
        method: settings.insert['method'],
        clipboard: settings.insert['alwaysCopyToClipboard'] === true ? 'keep' : 'restore',
      })
      .then(
        (result) => {
          const r = (result ?? {}) as { result?: unknown; reason?: unknown };
          reportInsert(r.result, r.reason);
          if (r.result === 'inserted' && latest.current.dictationId === opened['id'] && latest.current.text === sent) {
            setInsertedFor(String(opened['id']));
            setTimeout(() => setInsertedFor(null), 5000);
          }
        },
        () => reportInsert(undefined, undefined),
      )
      .finally(() => setInserting(false));
  };
  const deleteEntry = (id: string) => {
    if (id === openedId || id === mirror.dictationId) {
      setWipe(null);
      setOpenedTitle('');
      setRetryPending(false);
      controller.clear();
    }
    ops.deleteDictation(id).then(
      () => {
        if (playerView.dictation === id) player.close();
      },
      () => notify({ key: 'typing-delete', kind: 'error', text: text('typingHistoryDeleteFailed') }),
    );
  };
  const saveAudio = (entry: ListEntry) =>
    ops.saveDictationAudio(entryId(entry), displayTitle(entry).slice(0, 60)).catch(() =>
      notify({ key: 'typing-history-download', kind: 'error', text: text('typingHistoryDownloadAudioFailed') }),
    );
  const rename = () => {
    if (renaming === null) return;
    const title = renaming.value.trim();
    const id = renaming.id;
    setRenaming(null);
    if (title === '') return;
    ops.renameDictation(id, title).then(
      () => {
        if (id === openedId) setOpenedTitle(title);
      },
      () => notify({ key: 'typing-rename', kind: 'error', text: text('typingHistoryRenameFailed') }),
    );
  };
  const playEntry = (entry: ListEntry, start?: number) => {
    const id = entryId(entry);
    if (id !== openedId) void openDictation(id).then(() => player.play(id, str(entry.dictation['audio_path']), start));
    else void player.play(id, str(entry.dictation['audio_path']) || str(opened?.['audio_path']), start);
  };

  // --- displayed list ---
  const searching = search.trim() !== '';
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

  // Keyboard: arrows through the history, Space for the player.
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

  // Menu: closes on an outside press, a wheel or Escape.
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
  const openMenu = (entry: ListEntry, event: React.MouseEvent) => {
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

  // --- virtual list ---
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
  }, [measureViewport, checkEnd, loader]);
  useEffect(() => checkEnd(), [items.length, feed.nextOffset, checkEnd]);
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

  // Published dock heights.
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

  // --- rendering ---
  const line = statsLine(stats, settings['statsRange']);
  const tour = props.introductionTour;
  const recordingCard = phase === 'recording';
  const workingCard = phase === 'working' && !(retryPending && (mirror.text !== '' || opened !== null));
  const tourCard = tour && opened === null;
  const empty = !tour && displayed.length === 0 && phase === 'ready' && !feed.initialLoading && !feed.failed;

  const renderItem = (item: Item) => {
    if (item.kind === 'group') {
      return (
        <h2 className="typing-group" role="presentation">
          {item.label}
        </h2>
      );
    }
    const entry = item.entry;
    const id = entryId(entry);
    if (item.kind === 'card') {
      return (
        <div ref={cardRef}>
          <DictationCard
            entry={entry}
            mirror={mirror}
            settings={settings}
            title={openedTitle}
            signedIn={readiness !== 'signed_out'}
            credits={props.credits}
            retryPending={retryPending}
            copied={copied}
            inserting={inserting}
            insertedBadge={insertedFor === id}
            insightsOpen={insightsOpen}
            wipe={wipe}
            player={playerView}
            chips={chipHandlers}
            {...(props.onSignIn !== undefined ? { onSignIn: props.onSignIn } : {})}
            onEdit={(value) => controller.localEdit(value)}
            onBlur={() => void edits.finish(id)}
            onCopy={copy}
            onInsert={insert}
            onReset={undo}
            onRetry={() => retry(id)}
            onCloudUpgrade={() => {
              setRetryPending(true);
              void controller.cloudUpgrade(id);
            }}
            onDelete={() => deleteEntry(id)}
            onToggleInsights={() => setInsightsOpen((o) => !o)}
            onPlay={(start) => playEntry(entry, start)}
            onSaveAudio={() => void saveAudio(entry)}
            onContextMenu={(event) => openMenu(entry, event)}
            onWipeDone={() => setWipe((w) => (w !== null && !w.streaming ? null : w))}
            onAcceptOffer={() => void controller.acceptOffer(id).catch(() => {})}
            onDismissOffer={() => void controller.dismissOffer(id).catch(() => {})}
          />
        </div>
      );
    }
    return (
      <HistoryRow
        entry={entry}
        lines={item.lines}
        renaming={renaming?.id === id ? renaming.value : null}
        phase={phase}
        busy={mirror.actionBusy !== null}
        signedIn={readiness !== 'signed_out'}
        credits={props.credits}
        onOpen={() => void openDictation(id)}
        onContextMenu={(event) => openMenu(entry, event)}
        onRename={(value) => setRenaming({ id, value })}
        onRenameSave={rename}
        onRenameCancel={() => setRenaming(null)}
        onRetry={() => retry(id)}
        onDelete={() => deleteEntry(id)}
        {...(props.onSignIn !== undefined ? { onSignIn: props.onSignIn } : {})}
      />
    );
  };

  const [savedShown, setSavedShown] = useState<number | null>(null);
  useAnimatedValue(line?.values.savedMs ?? null, line?.range ?? null, setSavedShown);

  return (
    <div className="typing-view" ref={rootRef} data-phase={phase} data-view="typing">
      <div className="typing-topdock" ref={topDock}>
        <div className="typing-search">
          <input
            type="search"
            className="typing-search-input"
            aria-label={text('typingHistorySearch')}
            placeholder={text('typingHistorySearchPlaceholder')}
            value={search}
            onChange={(event) => setSearch(event.target.value)}
          />
          {search !== '' && (
            <button type="button" className="typing-tool" aria-label={text('historyClearSearch')} title={text('historyClearSearch')} onClick={() => setSearch('')}>
              <Icon name="close" size={14} />
            </button>
          )}
        </div>
        <BannerSlot own={props.banner} />
      </div>
      <div className="typing-feed" ref={feedRef} data-feed="history">
        {line !== null && (
          <button
            type="button"
            className="typing-stats"
            aria-label={text('statsSwitchRange')}
            disabled={!line.switchable}
            onClick={() => props.onStatsRange(nextRange(settings['statsRange']))}
          >
            <span>
              {formatSpan(savedShown ?? line.values.savedMs)} {text('statsSaved')}
            </span>
            <span>
              {Math.max(0, Math.round(line.values.wpm)).toLocaleString(numberLocale())} {text('statsWpm')}
            </span>
            <span>
              {formatSpan(line.values.spokenMs)} {text('statsSpoken')}
            </span>
            <span className="typing-stats-range">{rangeName(line.range)}</span>
          </button>
        )}
        {feed.failed && (
          <div className="typing-alert is-error" role="alert">
            <span>{text('typingHistoryLoadFailed')}</span>
            <button type="button" className="button" onClick={() => void loader.load(true)}>
              {text('retry')}
            </button>
          </div>
        )}
        {recordingCard && (
          <section className="typing-live" aria-label={text('typingListening')} data-live="recording">
            <RecordingMeter recordingId={mirror.dictationId} paused={mirror.paused} />
            {typeof mirror['localFallbackStatus'] === 'string' && <span className="typing-local-mark">{String(mirror['localFallbackStatus'])}</span>}
            <Chips mirror={mirror} settings={settings} {...chipHandlers} />
          </section>
        )}
        {workingCard && (
          <section className="typing-live" aria-label={text('typingWorking')} data-live="working">
            <LevelMeter waiting />
            <StageProgress stageStep={mirror['stageStep']} stage={mirror.stage} />
            <Chips mirror={mirror} settings={settings} {...chipHandlers} />
          </section>
        )}
        {tourCard && (
          <section className="typing-live is-tour" data-live="tour">
            <p>{text('typingTourPreview')}</p>
            <Chips mirror={mirror} settings={settings} disabled {...chipHandlers} />
          </section>
        )}
        {empty && (
          <div className="typing-empty" role="img" aria-label={text('typingRecord')}>
            <div className="typing-empty-mark" aria-hidden="true" />
            <p>{searching ? text('typingHistoryNoMatches') : text('typingHomeHint')}</p>
          </div>
        )}
        <div className="typing-list" ref={listRef} style={{ height: totalHeight }} data-count={displayed.length}>
          {items.slice(firstVisible, lastVisible).map((item, i) => {
            const index = firstVisible + i;
            return (
              <div key={item.key} className="typing-list-item" style={{ top: offsets[index], ...(item.kind === 'card' ? {} : { height: heightOf(item) }) }}>
                {renderItem(item)}
              </div>
            );
          })}
        </div>
        {feed.nextOffset !== null && (
          <button type="button" className="button typing-more" disabled={feed.loadingMore} onClick={() => void loader.load(false)}>
            {feed.loadingMore ? text('typingHistoryLoading') : text('typingHistoryLoadMore')}
          </button>
        )}
      </div>
      <audio
        ref={audioRef}
        className="typing-audio"
        preload="metadata"
        onTimeUpdate={() => player.onTime()}
        onLoadedMetadata={() => player.onTime()}
        onEnded={() => player.onEnded()}
        onError={() => player.onError()}
      />
      <div className="typing-dock" ref={bottomDock}>
        <div className={`typing-composer${dragOver ? ' is-drag-over' : ''}`} ref={composerRef} data-composer="drop">
          {dragOver && <span className="typing-drop-hint">{text('typingDropFile')}</span>}
          {importer.checking && importer.pending === null && (
            <span className="typing-checking" role="status">
              {text('typingImportPreparing')}
            </span>
          )}
          <div className="typing-recordbar">
            <div className="typing-recordbar-lead">
              {phase === 'recording' && (
                <button type="button" className="typing-round" title={mirror.paused ? text('typingResume') : text('typingPause')} aria-label={mirror.paused ? text('typingResume') : text('typingPause')} disabled={busyImport} onClick={() => void pause()}>
                  <Icon name={mirror.paused ? 'play' : 'pause'} />
                </button>
              )}
            </div>
            <button
              type="button"
              className="typing-record"
              data-recording={phase === 'recording' ? '1' : '0'}
              title={phase === 'recording' ? text('typingStopRecording') : phase === 'working' ? text('typingWorking') : text('typingRecord')}
              aria-label={phase === 'recording' ? text('typingStopRecording') : phase === 'working' ? text('typingWorking') : text('typingRecord')}
              disabled={busyImport || phase === 'working' || (phase === 'ready' && readiness === 'no_microphone')}
              onClick={record}
            >
              <Icon name={phase === 'recording' ? 'stop' : 'mic'} size={30} />
            </button>
            <div className="typing-recordbar-side">
              {phase === 'ready' ? (
                <button type="button" className="typing-round" title={text('typingAttachAudio')} aria-label={text('typingAttachAudio')} data-tour="import" disabled={busyImport} onClick={pickFile}>
                  <Icon name="plus" />
                </button>
              ) : (
                <button type="button" className="typing-round" title={text('cancel')} aria-label={text('cancel')} disabled={busyImport} onClick={cancel}>
                  <Icon name="close" />
                </button>
              )}
            </div>
          </div>
        </div>
      </div>
      {menu !== null && (
        <div className="typing-menu" role="menu" style={{ left: menu.x, top: menu.y }}>
          <button type="button" role="menuitem" onClick={() => (setMenu(null), setRenaming({ id: entryId(menu.entry), value: displayTitle(menu.entry) }))}>
            {text('typingHistoryRename')}
          </button>
          <button type="button" role="menuitem" disabled={str(menu.entry.dictation['audio_path']) === ''} onClick={() => (setMenu(null), playEntry(menu.entry))}>
            {text('typingHistoryPlay')}
          </button>
          <button type="button" role="menuitem" disabled={str(menu.entry.dictation['audio_path']) === ''} onClick={() => (setMenu(null), void saveAudio(menu.entry))}>
            {text('typingHistoryDownloadAudio')}
          </button>
          <button
            type="button"
            role="menuitem"
            className="is-danger"
            onClick={() => {
              if (!armed) return setArmed(true);
              setMenu(null);
              setArmed(false);
              deleteEntry(entryId(menu.entry));
            }}
          >
            {armed ? text('typingHistoryDeleteArmed') : text('typingHistoryDelete')}
          </button>
        </div>
      )}
      {importer.pending !== null && (
        <ImportDialog
          key={importer.pending.preview.id}
          pending={importer.pending}
          catalogue={catalog().getCatalog()}
          onCancel={() => importer.cancel()}
          onConfirm={(tempo) => void importer.confirm(tempo)}
        />
      )}
    </div>
  );
}

interface RowProps {
  entry: ListEntry;
  lines: number;
  renaming: string | null;
  phase: string;
  busy: boolean;
  signedIn: boolean;
  credits: boolean;
  onOpen: () => void;
  onContextMenu: (event: React.MouseEvent) => void;
  onRename: (value: string) => void;
  onRenameSave: () => void;
  onRenameCancel: () => void;
  onRetry: () => void;
  onDelete: () => void;
  onSignIn?: () => void;
}

function HistoryRow(p: RowProps) {
  const d = p.entry.dictation;
  const title = displayTitle(p.entry);
  const code = str(d['error_code']);
  const body = str(d['text']).trim();
  const created = new Date(str(d['created_at']));
  const time = Number.isNaN(created.getTime()) ? '' : created.toLocaleTimeString(numberLocale(), { hour: '2-digit', minute: '2-digit' });
  const neutral = ['insert_failed', 'insert_unavailable', 'insert_no_target'].includes(code);
  const retry = ['transcribe', 'insert', 'load'].includes(str(p.entry.retryAction)) && !(code === 'no_credits' && !p.credits);
  if (p.renaming !== null) {
    return (
      <div className="typing-row is-renaming" data-dictation={entryId(p.entry)}>
        <input
          autoFocus
          className="typing-rename"
          aria-label={text('typingHistoryRenameLabel')}
          value={p.renaming}
          onChange={(event) => p.onRename(event.target.value)}
          onKeyDown={(event) => {
            event.stopPropagation();
            if (event.key === 'Escape') p.onRenameCancel();
            if (event.key === 'Enter') p.onRenameSave();
          }}
        />
        <button type="button" className="button is-primary" onClick={p.onRenameSave}>
          {text('typingHistoryRenameSave')}
        </button>
        <button type="button" className="button is-quiet" onClick={p.onRenameCancel}>
          {text('typingHistoryRenameCancel')}
        </button>
      </div>
    );
  }
  return (
    <div
      className="typing-row"
      role="button"
      tabIndex={0}
      aria-label={title}
      data-dictation={entryId(p.entry)}
      onClick={p.onOpen}
      onKeyDown={(event) => {
        if (event.key === 'Enter' || event.key === ' ') {
          event.preventDefault();
          p.onOpen();
        }
      }}
      onContextMenu={p.onContextMenu}
    >
      <div className="typing-row-head">
        {p.entry.recognitionSource === 'local' && <span className="typing-local-dot" aria-hidden="true" />}
        <span className="typing-row-title">{title}</span>
        <span className="typing-row-time">{time}</span>
      </div>
      {code !== '' ? (
        <div className={`typing-row-alert${neutral ? ' is-neutral' : ' is-error'}`}>
          <span title={displayedFailureText(code, str(p.entry.errorMessage))}>{shortFailureText(code, str(p.entry.errorMessage))}</span>
          {p.onSignIn !== undefined && code === 'unauthorized' && !p.signedIn ? (
            <button type="button" className="button" onClick={(e) => (e.stopPropagation(), p.onSignIn?.())}>
              {text('typingStateSignIn')}
            </button>
          ) : (
            retry && (
              <button type="button" className="button" disabled={p.phase !== 'ready' || p.busy} onClick={(e) => (e.stopPropagation(), p.onRetry())}>
                {text('retry')}
              </button>
            )
          )}
          {body === '' && (
            <button type="button" className="button is-quiet" onClick={(e) => (e.stopPropagation(), p.onDelete())}>
              {text('typingHistoryDelete')}
            </button>
          )}
        </div>
      ) : (
        <p className="typing-row-text" style={{ WebkitLineClamp: p.lines }}>
          {body === '' ? text('typingLastTranscriptionEmpty') : body}
        </p>
      )}
    </div>
  );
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

/** The paths of a page drop: file URIs of the drop's URI list. */
function dropPaths(data: DataTransfer | null): string[] {
  if (data === null) return [];
  const list = data.getData('text/uri-list');
  const paths = list
    .split(/\r?\n/)
    .map((l) => l.trim())
    .filter((l) => l.startsWith('file://'))
    .map((l) => decodeURIComponent(new URL(l).pathname));
  if (paths.length > 0) return paths;
  return Array.from(data.files ?? [])
    .map((f) => (f as File & { path?: string }).path ?? '')
    .filter((p) => p !== '');
}

/** Counts the saved time from the old to the new value over 400 ms, unless the range changed. */
function useAnimatedValue(value: number | null, range: string | null, set: (v: number | null) => void) {
  const previous = useRef<{ value: number | null; range: string | null }>({ value, range });
  useEffect(() => {
    const before = previous.current;
    previous.current = { value, range };
    const reduced = typeof matchMedia === 'function' && matchMedia('(prefers-reduced-motion: reduce)').matches;
    if (value === null || before.value === null || before.range !== range || reduced || before.value === value) {
      set(value);
      return;
    }
    const from = before.value;
    const start = performance.now();
    let frame = 0;
    const step = (now: number) => {
      const t = Math.min(1, (now - start) / 400);
      set(Math.round(from + (value - from) * (1 - Math.pow(1 - t, 3))));
      if (t < 1) frame = requestAnimationFrame(step);
    };
    frame = requestAnimationFrame(step);
    return () => cancelAnimationFrame(frame);
  }, [value, range, set]);
}

/** The notice of an insert result. */
export function insertNotice(result: unknown, reason: unknown): { key: string; kind: 'info' | 'warn' | 'error'; text: string } | null {
  if (reason === 'no_target') {
    return result === 'clipboard_only'
      ? { key: 'typing-insert-no-target', kind: 'info', text: text('typingInsertNoTarget') }
      : { key: 'typing-insert-no-target', kind: 'warn', text: text('typingInsertNoTargetClipboardPreserved') };
  }
  let code: string | null = null;
  if (reason === 'method_unavailable' && result === 'failed') code = 'insert_unavailable';
  else if (result === undefined || result === null || result === 'failed') code = 'insert_failed';
  else if (reason === 'method_unavailable' && result === 'clipboard_only') code = 'insert_unavailable_copied';
  else if (result === 'dispatched' && reason === 'clipboard_restore_failed') code = 'clipboard_restore_failed';
  else if (result === 'dispatched' && reason === 'uncertain') code = 'insert_uncertain';
  if (code !== null) {
    if (['insert_uncertain', 'dispatched', 'insert_uncertain_copied', 'dispatched_copied'].includes(code)) return null;
    const message = longTextForCode(code);
    return message === '' ? null : { key: 'typing-insert-failed', kind: 'error', text: message };
  }
  if (reason === 'target_blocked') return { key: 'typing-insert-target-blocked', kind: 'warn', text: text('typingInsertTargetBlocked') };
  return null;
}

function reportInsert(result: unknown, reason: unknown): void {
  const notice = insertNotice(result, reason);
  if (notice !== null) notify(notice);
}
