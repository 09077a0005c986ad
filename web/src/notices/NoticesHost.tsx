// The notices host of the application window: the transient notices at the top right. A notice
// that leaves after its entry animation has finished stays a moment in a leaving state whose row
// collapses; one that leaves earlier disappears at once. The host tells its window how far down
// its notices reach (--vd-notice-room on its parent), so that a page can keep its top clear.

import { useEffect, useRef, useState, type AnimationEvent, type TransitionEvent } from 'react';
import { text } from '../i18n/locale';
import { NoticeIcon } from './NoticeIcon';
import { NOTICE_LIFETIME_MS, dismiss, getDismissAt, getNotices, onNoticesChanged, type Notice } from './store';

interface Shown {
  notice: Notice;
  leaving: boolean;
}

export function useNotices(): Notice[] {
  const [notices, setNotices] = useState<Notice[]>(() => getNotices());
  useEffect(() => {
    setNotices(getNotices());
    return onNoticesChanged(setNotices);
  }, []);
  return notices;
}

export function NoticesHost() {
  const notices = useNotices();
  const entered = useRef(new Set<string>());
  const [shown, setShown] = useState<Shown[]>([]);

  useEffect(() => {
    const transient = notices.filter((n) => n.persistent !== true);
    setShown((previous) => {
      const live = new Map(transient.map((n) => [n.key, n]));
      const next: Shown[] = [];
      for (const item of previous) {
        const current = live.get(item.notice.key);
        if (current !== undefined) next.push({ notice: current, leaving: false });
        else if (entered.current.has(item.notice.key)) next.push({ notice: item.notice, leaving: true });
      }
      for (const n of transient) if (!next.some((s) => s.notice.key === n.key)) next.push({ notice: n, leaving: false });
      return next;
    });
  }, [notices]);

  const host = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const element = host.current;
    const shell = element?.parentElement;
    if (!element || !shell || typeof ResizeObserver === 'undefined') return undefined;
    const publish = () => {
      const height = element.getBoundingClientRect().height;
      // Below the host's offset under the title bar; nothing when no notice shows.
      shell.style.setProperty('--vd-notice-room', height > 0 ? `calc(${height}px + 0.5rem)` : '0px');
    };
    const sizes = new ResizeObserver(publish);
    sizes.observe(element);
    publish();
    return () => {
      sizes.disconnect();
      shell.style.removeProperty('--vd-notice-room');
    };
  }, []);

  const drop = (key: string) => {
    entered.current.delete(key);
    setShown((list) => list.filter((s) => !(s.leaving && s.notice.key === key)));
  };

  return (
    <div className="notice-host" ref={host} role="status" aria-live="polite">
      {shown.map(({ notice, leaving }) => (
        <div
          key={notice.key}
          className={`notice-slot${leaving ? ' is-leaving' : ''}`}
          onTransitionEnd={(e: TransitionEvent) => {
            if (leaving && e.target === e.currentTarget) drop(notice.key);
          }}
        >
          <div className="notice-clip">
            <div
              className={`notice is-${notice.kind}`}
              data-notice-key={notice.key}
              onAnimationEnd={(e: AnimationEvent) => {
                if (e.animationName === 'notice-in') entered.current.add(notice.key);
              }}
            >
              <NoticeIcon kind={notice.kind} />
              <p className="notice-text">{notice.text}</p>
              {(notice.action !== undefined || notice.secondaryAction !== undefined) && (
                <span className="notice-actions">
                  {notice.action !== undefined && (
                    <button
                      type="button"
                      className={`notice-action${notice.action.loading === true ? ' is-loading' : ''}`}
                      disabled={notice.action.loading === true || leaving}
                      onClick={() => notice.action?.run()}
                    >
                      <span className="notice-action-label">{notice.action.label}</span>
                    </button>
                  )}
                  {notice.secondaryAction !== undefined && (
                    <button type="button" className="notice-action is-quiet" disabled={leaving} onClick={() => notice.secondaryAction?.run()}>
                      {notice.secondaryAction.label}
                    </button>
                  )}
                </span>
              )}
              <button
                type="button"
                className="notice-close"
                aria-label={text('close')}
                title={text('close')}
                disabled={leaving || notice.dismissible === false}
                onClick={() => {
                  notice.onClose?.();
                  dismiss(notice.key);
                }}
              >
                ×
              </button>
              {!leaving && <NoticeProgress noticeKey={notice.key} />}
            </div>
          </div>
        </div>
      ))}
    </div>
  );
}

/** A line that shrinks over the notice's lifetime, continuing where it stood when drawn again. */
function NoticeProgress({ noticeKey }: { noticeKey: string }) {
  const dismissAt = getDismissAt(noticeKey);
  if (dismissAt === null) return null;
  const delayMs = Math.min(0, dismissAt - Date.now() - NOTICE_LIFETIME_MS);
  return <span className="notice-progress" style={{ animationDuration: `${NOTICE_LIFETIME_MS}ms`, animationDelay: `${delayMs}ms` }} />;
}
