// The typing view, the home screen of the application window: the search and banner dock, the
// feed (statistics line, live cards, the history by day with the opened dictation as a card)
// and the composer with the record bar. The current dictation belongs to the delivery layer;
// the view reads the controller's mirror and sends owner intents. What the view keeps up to date
// lives in the hooks beside it, called here in this order: the history feed, the opened
// dictation, the run's reactions, the player, the file import, the keys and the menu, and the
// virtual list.

import { useRef, useState } from 'react';
import { operations } from '../../bridge';
import { catalog } from '../../catalog';
import { longTextForCode } from '../../errors/errorTexts';
import { numberLocale, text } from '../../i18n/locale';
import { BannerSlot } from '../../notices/BannerSlot';
import type { Banner } from '../../notices/banner';
import { dismiss, notify } from '../../notices/store';
import type { Settings } from '../../settings/defaults';
import type { TextAction } from '../../settings/textActions';
import { windowDictation, useDictationMirror } from '../../dictation/windowController';
import { useAnimatedValue } from './animatedValue';
import { Chips } from './Chips';
import { DictationCard } from './DictationCard';
import { displayTitle, entryId, formatSpan, nextRange, rangeName, statsLine, type ListEntry } from './feed';
import { HistoryRow } from './HistoryRow';
import { type Item, useHistoryItems } from './historyItems';
import { ImportDialog } from './ImportDialog';
import { RecordingMeter, LevelMeter, StageProgress } from './LevelMeter';
import { firstLanguage, recordingOptions } from './requests';
import { Icon } from './Icon';
import { useAudioPlayer } from './useAudioPlayer';
import { useFileDrops, useFileImport } from './useFileImport';
import { useFirstPaintMark, useHistoryChanges, useHistoryFeed } from './useHistoryFeed';
import { useContextMenu, useHistoryKeyboard } from './useHistoryKeys';
import { useFirstOpen, useOpenedDictation } from './useOpenedDictation';
import { useActionFirstRender, useInsertedBadge, usePhaseReactions, useTextWipe, type Wipe } from './useRunReactions';
import { useDockHeights, useVirtualList } from './useVirtualList';

import type { Readiness } from '../../dictation/readiness';
export type { Readiness };

export interface TypingViewProps {
  settings: Settings;
  readiness: Readiness;
  introductionTour: boolean;
  credits: boolean;
  banner: Banner | null;
  onSignIn?: () => void;
  onTopUp?: () => void;
  onStatsRange: (range: string) => void;
}

const str = (v: unknown): string => (typeof v === 'string' ? v : '');

export function TypingView(props: TypingViewProps) {
  const { settings, readiness } = props;
  const ops = operations();
  const [mirror, controller] = useDictationMirror();
  const { edits } = windowDictation();
  const phase = mirror.phase;
  const latest = useRef(mirror);
  latest.current = mirror;
  const [wipe, setWipe] = useState<Wipe | null>(null);

  // --- history feed and the opened card ---
  const { feed, search, setSearch, loader, stats, loadStats, openRef } = useHistoryFeed(ops, latest);
  const { opened, openedId, openedTitle, setOpenedTitle, openDictation } = useOpenedDictation({ ops, controller, edits, mirror, latest, openRef, setWipe });
  useHistoryChanges(ops, loader, loadStats, latest, setOpenedTitle);
  useFirstPaintMark(feed.entries.length);
  useFirstOpen({ feed, opened, phase, search, introductionTour: props.introductionTour, openDictation, dictationId: mirror.dictationId });

  // --- view state ---
  const [copied, setCopied] = useState(false);
  const copyTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const [inserting, setInserting] = useState(false);
  const [retryPending, setRetryPending] = useState(false);
  const [insightsOpen, setInsightsOpen] = useState(false);
  const [renaming, setRenaming] = useState<{ id: string; value: string } | null>(null);

  // --- the run's reactions ---
  const feedRef = useRef<HTMLDivElement>(null);
  usePhaseReactions(mirror, feedRef, setRetryPending);
  const [insertedFor, setInsertedFor] = useInsertedBadge(mirror);
  useTextWipe(mirror, setWipe);

  // --- player and import ---
  const { audioRef, playerView, player } = useAudioPlayer(ops, openedId);
  const { importer, acceptFiles, pickFile } = useFileImport({ ops, controller, settings, phase, latest });
  const composerRef = useRef<HTMLDivElement>(null);
  const dragOver = useFileDrops({ ops, composerRef, latest, acceptFiles });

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
    ops
      .ownerIntent({ kind: 'setPaused', paused: !mirror.paused })
      .catch(() => notify({ key: 'typing-pause-failed', kind: 'error', text: text('typingPauseFailed') }));
  const cancel = () => {
    const wasWorking = phase === 'working';
    void controller.cancel().then(() => {
      if (wasWorking) notify({ key: 'typing-run-cancelled', kind: 'info', text: text('typingRunCancelled') });
    });
  };

  // --- chips ---
  const pressedAt = useActionFirstRender(mirror);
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
    ops
      .saveDictationAudio(entryId(entry), displayTitle(entry).slice(0, 60))
      .catch(() => notify({ key: 'typing-history-download', kind: 'error', text: text('typingHistoryDownloadAudioFailed') }));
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

  // --- displayed list, keys, menu ---
  const searching = search.trim() !== '';
  const { displayed, items } = useHistoryItems({ feed, mirror, opened, openedId, openedTitle, searching });
  const { menu, setMenu, armed, setArmed, openMenu } = useContextMenu();
  useHistoryKeyboard({ latest, playerView, openedId, displayed, playEntry, menu, loader, openDictation });

  // --- virtual list and docks ---
  const { listRef, cardRef, offsets, totalHeight, firstVisible, lastVisible, heightOf } = useVirtualList({
    feedRef,
    items,
    nextOffset: feed.nextOffset,
    loader,
    latest,
    openedId,
  });
  const { rootRef, topDock, bottomDock } = useDockHeights();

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
            {...(props.onTopUp !== undefined ? { onTopUp: props.onTopUp } : {})}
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
        {...(props.onTopUp !== undefined ? { onTopUp: props.onTopUp } : {})}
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
            <button
              type="button"
              className="typing-tool"
              aria-label={text('historyClearSearch')}
              title={text('historyClearSearch')}
              onClick={() => setSearch('')}
            >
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
                <button
                  type="button"
                  className="typing-round"
                  title={mirror.paused ? text('typingResume') : text('typingPause')}
                  aria-label={mirror.paused ? text('typingResume') : text('typingPause')}
                  disabled={busyImport}
                  onClick={() => void pause()}
                >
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
                <button
                  type="button"
                  className="typing-round"
                  title={text('typingAttachAudio')}
                  aria-label={text('typingAttachAudio')}
                  data-tour="import"
                  disabled={busyImport}
                  onClick={pickFile}
                >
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
          <button
            type="button"
            role="menuitem"
            disabled={str(menu.entry.dictation['audio_path']) === ''}
            onClick={() => (setMenu(null), playEntry(menu.entry))}
          >
            {text('typingHistoryPlay')}
          </button>
          <button
            type="button"
            role="menuitem"
            disabled={str(menu.entry.dictation['audio_path']) === ''}
            onClick={() => (setMenu(null), void saveAudio(menu.entry))}
          >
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
