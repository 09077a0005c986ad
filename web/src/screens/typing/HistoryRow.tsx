// One row of the typing view's history: title, time and preview or the failure with its
// actions; renamed in place.

import type { RunPhase } from '../../bridge/operations';
import { displayedFailureText, shortFailureText } from '../../errors/errorTexts';
import { numberLocale, text } from '../../i18n/locale';
import { displayTitle, entryId, failureOffers, type ListEntry } from './feed';

const str = (v: unknown): string => (typeof v === 'string' ? v : '');

export interface RowProps {
  entry: ListEntry;
  lines: number;
  renaming: string | null;
  phase: RunPhase;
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
  onTopUp?: () => void;
}

export function HistoryRow(p: RowProps) {
  const d = p.entry.dictation;
  const title = displayTitle(p.entry);
  const code = str(d['error_code']);
  const body = str(d['text']).trim();
  const created = new Date(str(d['created_at']));
  const time = Number.isNaN(created.getTime()) ? '' : created.toLocaleTimeString(numberLocale(), { hour: '2-digit', minute: '2-digit' });
  const neutral = ['insert_failed', 'insert_unavailable', 'insert_no_target'].includes(code);
  const offers = failureOffers({
    code,
    retryAction: p.entry.retryAction,
    signedIn: p.signedIn,
    credits: p.credits,
    canSignIn: p.onSignIn !== undefined,
    canTopUp: p.onTopUp !== undefined,
  });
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
          {offers.map((offer) => (
            <button
              key={offer}
              type="button"
              className="button"
              disabled={offer === 'retry' && (p.phase !== 'ready' || p.busy)}
              onClick={(e) => {
                e.stopPropagation();
                if (offer === 'signIn') p.onSignIn?.();
                else if (offer === 'topUp') p.onTopUp?.();
                else p.onRetry();
              }}
            >
              {text(offer === 'signIn' ? 'typingStateSignIn' : offer === 'topUp' ? 'typingTopUp' : 'retry')}
            </button>
          ))}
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
