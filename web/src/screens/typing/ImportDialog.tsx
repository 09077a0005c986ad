// The audio import dialog: the file, its original duration, the tempo for this file and the
// expected cost; Escape or "Cancel" cancels, "Transcribe" confirms.

import { useEffect, useRef, useState } from 'react';
import { fill, text } from '../../i18n/locale';
import { creditEstimate, fileNameOf, formatCredits, formatTempo, mss, TEMPOS, type PendingImport } from './importer';

export function ImportDialog({ pending, catalogue, onCancel, onConfirm }: { pending: PendingImport; catalogue: unknown; onCancel: () => void; onConfirm: (tempo: number) => void }) {
  const { preview, request } = pending;
  const [tempo, setTempo] = useState<number>(() => ((TEMPOS as readonly number[]).includes(preview.speedFactor) ? preview.speedFactor : 1));
  const cancelRef = useRef<HTMLButtonElement>(null);
  const dialogRef = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const before = document.activeElement as HTMLElement | null;
    cancelRef.current?.focus();
    return () => {
      if (before !== null && document.contains(before)) before.focus();
    };
  }, []);
  const estimate = creditEstimate(preview, tempo, catalogue);
  const cost = preview.byok ? text('typingImportByok') : estimate === null ? text('typingImportUnknownPrice') : fill(text('typingImportCredits'), 'credits', formatCredits(estimate));
  return (
    <div className="typing-dialog-scrim">
      <div
        ref={dialogRef}
        className="typing-dialog"
        role="dialog"
        aria-modal="true"
        aria-labelledby="typing-import-title"
        data-preview={preview.id}
        onKeyDown={(event) => {
          if (event.key === 'Escape') {
            event.preventDefault();
            event.stopPropagation();
            onCancel();
          }
        }}
      >
        <h2 id="typing-import-title">{text('typingImportTitle')}</h2>
        <p className="typing-dialog-file">{fileNameOf(String(request['path'] ?? ''))}</p>
        <p>{fill(text('typingImportDuration'), 'duration', mss(preview.durationMs))}</p>
        <fieldset className="typing-tempo">
          <legend>{text('typingImportTempo')}</legend>
          {TEMPOS.map((t) => (
            <label key={t}>
              <input type="radio" name="typing-tempo" value={t} checked={tempo === t} onChange={() => setTempo(t)} />
              {formatTempo(t)}
            </label>
          ))}
        </fieldset>
        <p className="typing-dialog-note">{text('typingImportOnce')}</p>
        {tempo > 1 && <p className="typing-dialog-note">{text('typingImportQuality')}</p>}
        <p className="typing-dialog-cost" aria-live="polite">
          {cost}
        </p>
        {!preview.byok && estimate !== null && <p className="typing-dialog-note">{text('typingImportEstimateNote')}</p>}
        <div className="typing-dialog-actions">
          <button ref={cancelRef} type="button" className="button is-quiet" onClick={onCancel}>
            {text('cancel')}
          </button>
          <button type="button" className="button is-primary" onClick={() => onConfirm(tempo)}>
            {text('typingImportStart')}
          </button>
        </div>
      </div>
    </div>
  );
}
