// A modal confirmation: title, message, cancel and confirm; Escape cancels, Tab stays inside.

import { useEffect, useRef, type KeyboardEvent } from 'react';
import { text } from '../../i18n/locale';

export interface ConfirmDialogProps {
  title: string;
  message: string;
  confirmLabel: string;
  tone?: 'danger' | 'default';
  onConfirm: () => void;
  onCancel: () => void;
}

export function ConfirmDialog({ title, message, confirmLabel, tone = 'default', onConfirm, onCancel }: ConfirmDialogProps) {
  const cancelRef = useRef<HTMLButtonElement>(null);
  const confirmRef = useRef<HTMLButtonElement>(null);
  const returnTo = useRef<Element | null>(null);
  useEffect(() => {
    returnTo.current = document.activeElement;
    cancelRef.current?.focus();
    return () => (returnTo.current as HTMLElement | null)?.focus?.();
  }, []);
  const onKeyDown = (event: KeyboardEvent) => {
    if (event.key === 'Escape') {
      event.preventDefault();
      event.stopPropagation();
      onCancel();
    } else if (event.key === 'Tab') {
      event.preventDefault();
      const next = document.activeElement === cancelRef.current ? confirmRef.current : cancelRef.current;
      next?.focus();
    }
  };
  return (
    <div className="dialog-scrim" data-no-drag onKeyDown={onKeyDown}>
      <div className={`dialog tone-${tone}`} role="alertdialog" aria-modal="true" aria-labelledby="confirm-title" aria-describedby="confirm-body">
        <h2 id="confirm-title" className="dialog-title">
          {title}
        </h2>
        <p id="confirm-body" className="dialog-body">
          {message}
        </p>
        <div className="dialog-actions">
          <button ref={cancelRef} type="button" className="button is-quiet" onClick={onCancel}>
            {text('cancel')}
          </button>
          <button ref={confirmRef} type="button" className={`button ${tone === 'danger' ? 'is-danger' : 'is-primary'}`} onClick={onConfirm}>
            {confirmLabel}
          </button>
        </div>
      </div>
    </div>
  );
}
