// The opened dictation in the feed: title, editable text, reset/copy/insert, the delivery offer,
// the failure alert, the source file, the player bar, the chips and the run insights.

import { useEffect, useRef } from 'react';
import { currentLocale, numberLocale, text } from '../../i18n/locale';
import { displayedFailureText, shortFailureText } from '../../errors/errorTexts';
import type { Mirror } from '../../dictation/controller';
import type { Settings } from '../../settings/defaults';
import { TextWipe } from '../../wipe/TextWipe';
import { Chips, type ChipsProps } from './Chips';
import { displayTitle, failureOffers, ownTitle, type ListEntry } from './feed';
import { RunInsights } from './RunInsights';
import { StageProgress } from './LevelMeter';
import { clock, type PlayerView } from './player';
import { Icon } from './Icon';
import { size } from './insights';

const INSERT_FAILURES = ['insert_failed', 'insert_unavailable', 'insert_no_target'];

export interface CardProps {
  entry: ListEntry;
  mirror: Mirror;
  settings: Settings;
  title: string;
  signedIn: boolean;
  credits: boolean;
  retryPending: boolean;
  copied: boolean;
  inserting: boolean;
  insertedBadge: boolean;
  insightsOpen: boolean;
  wipe: { previous: string; next: string; streaming: boolean } | null;
  player: PlayerView;
  chips: Omit<ChipsProps, 'mirror' | 'settings' | 'wipeRunning'>;
  onSignIn?: () => void;
  /** Opens where credits are topped up (the Account page). */
  onTopUp?: () => void;
  onEdit: (value: string) => void;
  onBlur: () => void;
  onCopy: () => void;
  onInsert: () => void;
  onReset: () => void;
  onRetry: () => void;
  onCloudUpgrade: () => void;
  onDelete: () => void;
  onToggleInsights: () => void;
  onPlay: (start?: number) => void;
  onSaveAudio: () => void;
  onContextMenu: (event: React.MouseEvent) => void;
  onWipeDone: () => void;
  onAcceptOffer: () => void;
  onDismissOffer: () => void;
}

const str = (v: unknown): string => (typeof v === 'string' ? v : '');

export function DictationCard(props: CardProps) {
  const { entry, mirror, settings } = props;
  const d = entry.dictation;
  const id = String(d['id'] ?? '');
  const owners = mirror.dictationId === id;
  const ownerError = owners && mirror.error !== '';
  const storedCode = str(d['error_code']);
  // The text of the failure's code in the interface's language; the stored message (the core's
  // or a library's wording) goes to the log.
  const failureCode = ownerError ? (mirror.errorCode ?? '') : storedCode;
  const failureText = ownerError
    ? failureCode !== ''
      ? displayedFailureText(failureCode, str(entry.errorMessage))
      : mirror.error
    : storedCode !== ''
      ? displayedFailureText(storedCode, str(entry.errorMessage))
      : '';
  const insertFailure = INSERT_FAILURES.includes(failureCode);
  const value = owners ? mirror.text : str(d['text']);
  const hasText = value.trim() !== '';
  const textKept = hasText && storedCode === '';
  const hideTools = failureText !== '' && !insertFailure && !textKept;
  const retryAction = ownerError ? mirror.retryAction : (entry.retryAction ?? null);
  const recognitionSource = owners ? (mirror['recognitionSource'] ?? entry.recognitionSource) : entry.recognitionSource;
  const cloudUpgrade = owners ? (mirror['cloudUpgrade'] ?? entry.cloudUpgrade) === true : entry.cloudUpgrade === true;
  const offer = mirror['deliveryOffer'] as { scope?: unknown; dictationId?: unknown } | null | undefined;
  const offerShown = offer !== null && typeof offer === 'object' && offer.scope === 'app' && offer.dictationId === id;
  const wipeRunning = props.wipe !== null;
  const busy = mirror.actionBusy !== null;
  const ready = mirror.phase === 'ready';
  const edited = value !== str(d['text_original']);
  const credits = `${Number(d['credits_used'] ?? 0).toLocaleString(numberLocale(), { minimumFractionDigits: 1, maximumFractionDigits: 1 })} ${text('typingCredits')}`;
  const title = ownTitle(props.title) !== '' ? ownTitle(props.title) : displayTitle(entry);
  const readOnly = wipeRunning || busy || !ready || (failureText !== '' && !hasText);
  const sourceFile = str(d['source_file']) || (owners ? str(mirror.sourceFile) : '');
  const audioPath = str(d['audio_path']);
  const showLab = settings.general['showLab'] === true;
  const area = useRef<HTMLTextAreaElement>(null);

  // The text area follows its content.
  useEffect(() => {
    const el = area.current;
    if (el === null) return;
    el.style.height = 'auto';
    el.style.height = `${el.scrollHeight}px`;
  }, [value]);

  const offers = failureOffers({
    code: failureCode,
    retryAction,
    signedIn: props.signedIn,
    credits: props.credits,
    canSignIn: props.onSignIn !== undefined,
    canTopUp: props.onTopUp !== undefined,
  });
  const alertActions = offers.map((offer) =>
    offer === 'signIn' ? (
      <button key={offer} type="button" className="button is-primary" onClick={props.onSignIn}>
        {text('typingStateSignIn')}
      </button>
    ) : offer === 'topUp' ? (
      <button key={offer} type="button" className="button is-primary" onClick={props.onTopUp}>
        {text('typingTopUp')}
      </button>
    ) : (
      <button key={offer} type="button" className="button" disabled={!ready || busy} onClick={props.onRetry}>
        {text('retry')}
      </button>
    ),
  );

  const player = props.player.dictation === id ? props.player : null;
  const total = player !== null && player.duration > 0 ? player.duration : Number(d['duration_ms_raw'] ?? 0) / 1000;

  return (
    <article
      className={`typing-card${props.retryPending ? ' is-pending' : ''}`}
      data-dictation={id}
      data-card="open"
      aria-label={title}
      onContextMenu={props.onContextMenu}
    >
      <header className="typing-card-head">
        {recognitionSource === 'local' &&
          (cloudUpgrade && !offerShown && !(owners && !ready) ? (
            <button type="button" className="typing-local-mark is-button" disabled={busy || wipeRunning} onClick={props.onCloudUpgrade}>
              {text('typingCardTranscribeInTheCloud')}
            </button>
          ) : (
            <span className="typing-local-mark">{text('typingCardTranscribedOnThisDevice')}</span>
          ))}
        <h3 className="typing-card-title" title={credits} aria-label={`${title}, ${credits}`}>
          {ownTitle(props.title) !== '' || displayTitle(entry) !== '' ? title : text('typingSheetTitlePlaceholder')}
        </h3>
        <div className="typing-card-tools">
          <button type="button" className="typing-tool" title={text('typingResetHint')} disabled={!edited || wipeRunning} onClick={props.onReset}>
            {text('typingReset')}
          </button>
          {showLab && (
            <button
              type="button"
              className="typing-tool"
              title={text('typingLabDetails')}
              aria-label={text('typingLabDetails')}
              aria-pressed={props.insightsOpen}
              onClick={props.onToggleInsights}
            >
              <Icon name="info" />
            </button>
          )}
          <button
            type="button"
            className="typing-tool"
            title={props.copied ? text('typingCopied') : text('typingCopy')}
            aria-label={props.copied ? text('typingCopied') : text('typingCopy')}
            disabled={!hasText || wipeRunning}
            onClick={props.onCopy}
          >
            <Icon name={props.copied ? 'check' : 'copy'} />
          </button>
          {!hideTools && (
            <button
              type="button"
              className="typing-tool is-insert"
              title={props.inserting ? text('typingInserting') : text('typingInsert')}
              disabled={!hasText || props.inserting || wipeRunning || !ready}
              onClick={props.onInsert}
            >
              {props.insertedBadge ? text('typingInsertStatusInserted') : text('typingInsert')}
            </button>
          )}
        </div>
      </header>
      {offerShown && (
        <div className="typing-offer" role="status">
          <span>{text('typingDeliveryOffer')}</span>
          <button type="button" className="button is-primary" onClick={props.onAcceptOffer}>
            {text('typingDeliveryReplace')}
          </button>
          <button type="button" className="button is-quiet" onClick={props.onDismissOffer}>
            {text('typingDeliveryDiscard')}
          </button>
        </div>
      )}
      {failureText !== '' && (
        <div className={`typing-alert${insertFailure ? ' is-neutral' : ' is-error'}`} role="alert">
          <div className="typing-alert-text">
            <strong>{shortFailureText(failureCode, failureText)}</strong>
            <span>{failureText}</span>
          </div>
          {alertActions}
          {!hasText && (
            <button type="button" className="button is-quiet" onClick={props.onDelete}>
              {text('typingHistoryDelete')}
            </button>
          )}
        </div>
      )}
      {(failureText === '' || hasText) && (
        <div className="typing-text">
          {props.wipe !== null && (
            <TextWipe
              className="typing-wipe"
              previous={props.wipe.previous}
              next={props.wipe.next}
              streaming={props.wipe.streaming}
              onDone={props.onWipeDone}
            />
          )}
          <textarea
            ref={area}
            className={`typing-textarea${props.wipe !== null ? ' is-hidden' : ''}`}
            aria-label={text('typingText')}
            placeholder={failureText === '' ? text('typingPlaceholder') : ''}
            spellCheck={false}
            readOnly={readOnly}
            value={value}
            onChange={(event) => props.onEdit(event.target.value)}
            onBlur={props.onBlur}
            rows={2}
          />
        </div>
      )}
      <footer className="typing-card-foot">
        {sourceFile !== '' && (
          <span className="typing-source" title={`${text('typingSourceFileTitle')}: ${sourceFile.split(/[\\/]/).pop()}`}>
            {Number(entry.audioSize ?? 0) > 0 && <span className="typing-source-size">{size(Number(entry.audioSize))}</span>}
            {sourceFile.split(/[\\/]/).pop()}
          </span>
        )}
        {props.retryPending && <StageProgress stageStep={mirror['stageStep']} stage={mirror.stage} />}
        {player !== null && (
          <div className="typing-player" data-playing={player.playing ? '1' : '0'}>
            <button
              type="button"
              className="typing-tool"
              title={player.playing ? text('typingHistoryPause') : text('typingHistoryPlay')}
              aria-label={player.playing ? text('typingHistoryPause') : text('typingHistoryPlay')}
              disabled={audioPath === ''}
              onClick={() => props.onPlay()}
            >
              <Icon name={player.playing ? 'pause' : 'play'} size={16} />
            </button>
            <input
              type="range"
              className="typing-player-progress"
              aria-label={text('typingHistoryPlaybackProgress')}
              min={0}
              max={total > 0 ? total : 0.1}
              step={0.05}
              value={Math.min(player.current, total > 0 ? total : 0.1)}
              style={{ ['--played' as string]: `${total > 0 ? Math.min(1, player.current / total) * 100 : 0}%` }}
              onChange={(event) => props.onPlay(Number(event.target.value))}
            />
            <span className="typing-player-clock" data-total={total}>
              {clock(player.playing ? player.current : total)}
            </span>
            <button
              type="button"
              className="typing-tool"
              title={text('typingHistoryDownloadAudio')}
              aria-label={text('typingHistoryDownloadAudio')}
              disabled={audioPath === ''}
              onClick={props.onSaveAudio}
            >
              <Icon name="download" size={16} />
            </button>
          </div>
        )}
        {!hideTools && <Chips mirror={{ ...mirror, text: value }} settings={settings} wipeRunning={wipeRunning} {...props.chips} />}
        {showLab && props.insightsOpen && (
          <RunInsights dictation={d} audioSize={Number(entry.audioSize ?? 0)} runCount={Number(entry.runCount ?? 1)} locale={currentLocale()} />
        )}
      </footer>
    </article>
  );
}
