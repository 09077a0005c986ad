// The full pill: the text area (timer and wave, working label, status and title, or the
// error), the recording controls, the side buttons, the chip row and the auto-close bar.

import type { MouseEvent } from 'react';
import { pillText } from '../i18n/pillTexts';
import { useNotices } from '../notices/NoticesHost';
import { Icon, Spinner } from './icons';
import { LevelWave } from './LevelWave';
import { formatElapsed, sentences, type PillChip } from './pillState';
import type { PillPage } from './usePillPage';

// A done pill whose text has not gone anywhere yet (an offer) shows the insert glyph, never the
// check of a finished insertion.
const STATUS_ICONS: Record<string, string> = {
  none: 'insert',
  success: 'check',
  copy: 'copy',
  sent: 'sent',
  notInserted: 'warning',
  failed: 'warning',
  offline: 'offline',
  credits: 'warning',
  rateLimit: 'warning',
  signIn: 'warning',
  model: 'warning',
};

/** The pointer type of a click: "mouse", "pen" or "touch", "" from the keyboard. */
const pointerTypeOf = (event: MouseEvent): string => {
  const native = event.nativeEvent as globalThis.MouseEvent & { pointerType?: unknown };
  return typeof native.pointerType === 'string' ? native.pointerType : 'mouse';
};

export function ChipRow({ page, onChip }: { page: PillPage; onChip?: (pointerType: string) => void }) {
  const { shown, send, setFlags } = page;
  const none = !shown.actions.some((c) => c.applied || c.busy);
  const press = (intent: Record<string, unknown> & { kind: string }, event: MouseEvent) => {
    onChip?.(pointerTypeOf(event));
    setFlags((f) => ({ ...f, chipPressed: true }));
    send({ ...intent, scope: 'pill', startedAt: Date.now() });
  };
  return (
    <div className="pill-chips" role="group" aria-label="Textaktionen">
      <button type="button" className="pill-chip" data-chip="original" aria-pressed={none} title="Original" onClick={(e) => press({ kind: 'undoAction' }, e)}>
        Original
      </button>
      {shown.actions.map((chip, i) => (
        <button
          key={`${String(chip.id)}-${i}`}
          type="button"
          className="pill-chip"
          data-chip={String(chip.id)}
          data-busy={chip.busy ? '1' : undefined}
          aria-pressed={chip.applied || chip.busy}
          aria-busy={chip.busy || undefined}
          title={chip.label || (typeof chip.id === 'string' ? chip.id : '')}
          onClick={(e) => press({ kind: 'runAction', actionId: chip.id }, e)}
        >
          {chip.busy ? <Spinner className="pill-chip-spinner" /> : null}
          {chip.label || (typeof chip.id === 'string' ? chip.id : '')}
        </button>
      ))}
    </div>
  );
}

function ChosenChip({ page, chip }: { page: PillPage; chip: PillChip }) {
  const { setFlags, clickMode } = page;
  return (
    <button
      type="button"
      className="pill-chip pill-chosen"
      data-busy={chip.busy ? '1' : undefined}
      aria-pressed="true"
      aria-busy={chip.busy || undefined}
      title={chip.label}
      onClick={(e) => {
        e.stopPropagation();
        setFlags((f) => ({ ...f, chipPressed: false, opened: clickMode ? true : f.opened }));
      }}
    >
      {chip.busy ? <Spinner className="pill-chip-spinner" /> : <Icon name="spark" className="pill-chip-mark" />}
      {chip.label}
    </button>
  );
}

export function FullPill({ page }: { page: PillPage }) {
  const { shown: s, derived: d, locale, send, setFlags, clickMode, levels, elapsedMs, flags, appearance } = page;
  const t = (key: string) => pillText(key, locale);
  const notices = useNotices().filter((n) => n.key === 'typing-command');
  const phase = d.phase;
  const offer = s.deliveryOffer && typeof s.deliveryOffer === 'object' ? s.deliveryOffer : null;
  const chipsShown = d.chipsPresent && !d.collapsed;
  const bottom = appearance?.['position'] === 'bottom';
  const localResult = phase === 'done' && !d.busy && s.recognitionSource === 'local';
  const badgeAction = d.pillOffer ? 'accept' : s.cloudUpgrade === true && typeof s.dictationId === 'string' ? 'cloud' : null;

  let areaAction: (() => void) | null = null;
  let areaTip = '';
  if (phase === 'done' && d.cloudOffer) {
    areaAction = () => send({ kind: 'cloudUpgrade', dictationId: s.dictationId });
    areaTip = t('cloudUpgrade');
  } else if (d.copyable) {
    areaAction = () => send({ kind: 'copy' });
    areaTip = t('copyHint');
  } else if (phase === 'error') {
    areaAction = () => send({ kind: 'openApp' });
    areaTip = t('openApp');
  }
  const doneName = [s.notice, d.shownTitle].filter((x) => x !== '').join(' — ') || t('done');

  const local = s.localFallbackStatus ? (
    <span className="pill-local" title={s.localFallbackStatus === 'offline' ? t('localOffline') : t('localActive')}>
      <Icon name={s.localFallbackStatus === 'offline' ? 'offline' : 'device'} />
    </span>
  ) : null;
  const waiting = d.waitingLabel ? (
    <span className="pill-waiting" title={t('waitingTitle')}>
      {d.waitingLabel}
    </span>
  ) : null;

  let area: React.ReactNode = null;
  if (phase === 'recording') {
    area = (
      <>
        {local}
        <span className="pill-timer">{formatElapsed(elapsedMs)}</span>
        <LevelWave feed={levels} bars={16} paused={s.paused === true} />
        {waiting}
      </>
    );
  } else if (phase === 'processing') {
    area = (
      <>
        {local}
        <Spinner />
        <span className="pill-working" key={String(s.stageStep)}>
          {d.workingLabel}
        </span>
        {waiting}
      </>
    );
  } else if (phase === 'done') {
    area = (
      <>
        <span className="pill-status" data-status={d.statusKind} title={s.noticeProblem ? s.notice : d.statusLabel}>
          <Icon name={STATUS_ICONS[d.statusKind] ?? 'check'} />
          <span className="pill-sr">{d.statusLabel}</span>
        </span>
        {localResult && !badgeAction ? (
          <span className="pill-badge" title={t('localResult')}>
            <Icon name="device" />
          </span>
        ) : null}
        <span className="pill-title" data-busy={d.busy ? '1' : undefined}>
          {d.busy ? (
            <span className="pill-working pill-rewriting">
              <Spinner />
              {d.workingLabel}
            </span>
          ) : (
            d.shownTitle
          )}
        </span>
        {s.noticeTag ? (
          s.noticeTag.opensHistory ? (
            <button
              type="button"
              className="pill-tag"
              data-kind={s.noticeTag.kind}
              data-fades={s.noticeTag.fades ? '1' : undefined}
              title={s.notice}
              onClick={(e) => {
                e.stopPropagation();
                send({ kind: 'openApp', target: 'history' });
              }}
            >
              {s.noticeTag.label}
            </button>
          ) : (
            <span className="pill-tag" data-kind={s.noticeTag.kind} data-fades={s.noticeTag.fades ? '1' : undefined} key={`${s.revision}-${s.noticeCode}`}>
              {s.noticeTag.label}
            </span>
          )
        ) : null}
      </>
    );
  } else {
    area = (
      <>
        <Icon name="error" className="pill-icon pill-error-icon" />
        <span className="pill-error-text">{s.errorShort}</span>
      </>
    );
  }
  if (notices.length > 0) {
    area = (
      <span className="pill-command-error" role="alert">
        {notices[notices.length - 1]!.text}
      </span>
    );
  }

  const textArea = areaAction ? (
    <button
      type="button"
      className="pill-text"
      title={areaTip}
      aria-label={phase === 'done' ? sentences(doneName, areaTip) : phase === 'error' ? sentences(s.error || s.errorShort, areaTip) : areaTip}
      onClick={(e) => {
        e.stopPropagation();
        areaAction?.();
      }}
    >
      {area}
    </button>
  ) : (
    <div className="pill-text" role={phase === 'done' ? 'status' : undefined} aria-label={phase === 'done' ? doneName : undefined}>
      {area}
    </div>
  );

  const onBody = (e: MouseEvent) => {
    if (!clickMode || (e.target as HTMLElement).closest('button')) return;
    setFlags((f) => (d.collapsed ? { ...f, chipPressed: false, opened: true } : { ...f, opened: false }));
  };
  const closeTip = phase === 'recording' ? t('cancelEsc') : phase === 'processing' ? t('cancel') : t('close');
  const chosen = d.chosenChip && !chipsShown ? d.chosenChip : null;
  const autoClose = typeof s.autoCloseMs === 'number' && s.autoCloseMs > 0 && (phase === 'done' || phase === 'error') ? s.autoCloseMs : null;
  const chipRow = chipsShown ? <ChipRow page={page} /> : null;

  return (
    <div
      className="pill-surface"
      data-window-shape=""
      data-phase={phase}
      data-collapsed={d.collapsed ? '1' : undefined}
      data-rest={d.rest ? '1' : undefined}
      onClick={onBody}
    >
      {bottom ? chipRow : null}
      <div className="pill-main">
        {textArea}
        {phase === 'recording' ? (
          <div className="pill-centre">
            {chosen ? <ChosenChip page={page} chip={chosen} /> : null}
            <button
              type="button"
              className="pill-button"
              data-action="pause"
              title={s.paused ? t('resume') : t('pause')}
              aria-label={s.paused ? t('resume') : t('pause')}
              onClick={(e) => {
                e.stopPropagation();
                send({ kind: 'setPaused', paused: !(s.paused === true) });
              }}
            >
              <Icon name={s.paused ? 'resume' : 'pause'} />
            </button>
            <button
              type="button"
              className="pill-button pill-stop"
              data-action="stop"
              title={t('stop')}
              aria-label={t('stop')}
              onClick={(e) => {
                e.stopPropagation();
                send({ kind: 'stop' });
              }}
            >
              <Icon name="stop" />
            </button>
          </div>
        ) : null}
        <div className="pill-side">
          {phase !== 'recording' && chosen ? <ChosenChip page={page} chip={chosen} /> : null}
          {localResult && badgeAction ? (
            <button
              type="button"
              className="pill-button pill-badge"
              data-action="local-result"
              title={badgeAction === 'accept' ? t('localResult') : t('cloudUpgrade')}
              aria-label={`${t('localResult')} — ${t('cloudUpgrade')}`}
              onClick={(e) => {
                e.stopPropagation();
                if (badgeAction === 'accept') send({ kind: 'acceptDelivery', dictationId: offer?.dictationId });
                else send({ kind: 'cloudUpgrade', dictationId: s.dictationId });
              }}
            >
              <Icon name="cloud" />
            </button>
          ) : null}
          {d.copyable ? (
            <button
              type="button"
              className="pill-button pill-insert"
              data-action="insert"
              title={t('insert')}
              disabled={s.retryAction === 'inserting'}
              onClick={(e) => {
                e.stopPropagation();
                send({ kind: 'insert' });
              }}
            >
              <Icon name="insert" />
              <span>{t('insertLabel')}</span>
            </button>
          ) : null}
          {d.errorActions.map((action) => {
            // Beside another button the retry is its glyph alone, so that the error text keeps its room.
            const glyphOnly = action.intent.kind === 'retry' && d.errorActions.length > 1;
            return (
              <button
                key={action.label}
                type="button"
                className="pill-button pill-error-action"
                data-action="error-action"
                data-intent={action.intent.kind}
                title={action.label}
                aria-label={action.label}
                onClick={(e) => {
                  e.stopPropagation();
                  send(action.intent);
                }}
              >
                {action.intent.kind === 'retry' ? <Icon name="retry" /> : null}
                {glyphOnly ? null : <span>{action.label}</span>}
              </button>
            );
          })}
          <button
            type="button"
            className="pill-button pill-close"
            data-action="close"
            title={closeTip}
            aria-label={closeTip}
            onClick={(e) => {
              e.stopPropagation();
              send({ kind: phase === 'recording' || phase === 'processing' ? 'cancel' : 'dismiss' });
            }}
          >
            <Icon name="close" />
          </button>
        </div>
      </div>
      {bottom ? null : chipRow}
      {autoClose !== null ? (
        <span
          className="pill-autoclose"
          key={String(s.closeSeq)}
          data-danger={phase === 'error' ? '1' : undefined}
          data-paused={flags.hovered || d.busy ? '1' : undefined}
          style={{ animationDuration: `${autoClose}ms` }}
          aria-hidden="true"
        />
      ) : null}
    </div>
  );
}
