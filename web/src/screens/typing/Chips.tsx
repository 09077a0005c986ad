// The chip row of the live cards, the tour card and the opened card: "Original", one chip per
// enabled text action and the hand-off chip.

import { currentLocale, text } from '../../i18n/locale';
import type { Mirror } from '../../dictation/controller';
import type { Settings } from '../../settings/defaults';
import type { TextAction } from '../../settings/textActions';
import { chipName } from '../settings/panelLogic';
import { Icon } from './Icon';

/** The action the chips show as chosen: queued, else busy (not "undo"), else applied. */
export function selectedAction(m: Mirror): string | null {
  const queued = m['queuedAction'];
  if (typeof queued === 'string' && queued !== '') return queued;
  if (m.actionBusy === 'undo') return null;
  if (m.actionBusy !== null) return m.actionBusy;
  return m.appliedAction;
}

/**
 * The "Original" chip: pressed and marked while no action is chosen and the text is still the
 * recognised one (or no text is shown yet). A text the user edited is neither the original nor
 * an action's result, so no chip is marked then.
 */
export function originalChosen(m: Mirror): boolean {
  if (selectedAction(m) !== null) return false;
  if (m.phase !== 'ready') return true;
  if (m.text.trim() === '') return false;
  const original = typeof m.textOriginal === 'string' ? m.textOriginal : '';
  return original === '' || m.text === original;
}

export function enabledActions(settings: Settings): TextAction[] {
  const list = Array.isArray(settings['textActions']) ? (settings['textActions'] as TextAction[]) : [];
  return list.filter((a) => a.enabled === true);
}

export interface ChipsProps {
  mirror: Mirror;
  settings: Settings;
  /** All chips disabled (the tour's preview card). */
  disabled?: boolean;
  wipeRunning?: boolean;
  onRun: (action: TextAction) => void;
  onUndo: () => void;
  onHandoff: () => void;
}

export function Chips({ mirror, settings, disabled = false, wipeRunning = false, onRun, onUndo, onHandoff }: ChipsProps) {
  const lang = currentLocale();
  const hasText = mirror.text.trim() !== '';
  const ready = mirror.phase === 'ready';
  const off = disabled || (ready && !hasText);
  const selected = selectedAction(mirror);
  const originalApplied = originalChosen(mirror);
  const handoffEnabled = !disabled && hasText && ready && mirror.actionBusy === null && !wipeRunning;
  return (
    <div className="typing-chips" role="group" aria-label={text('typingActions')} data-tour="chips">
      <button
        type="button"
        className={`typing-chip${originalApplied ? ' is-applied' : ''}`}
        aria-pressed={originalApplied}
        disabled={off}
        onClick={onUndo}
      >
        Original
      </button>
      {enabledActions(settings).map((action) => {
        const busy = mirror.actionBusy === action.id;
        const chosen = selected === action.id;
        return (
          <button
            key={action.id}
            type="button"
            className={`typing-chip${chosen ? ' is-applied' : ''}${busy ? ' is-busy' : ''}`}
            aria-pressed={chosen}
            aria-busy={busy}
            disabled={off}
            data-action={action.id}
            onClick={() => {
              if (ready && !hasText) return;
              onRun(action);
            }}
          >
            {chipName(action, lang)}
          </button>
        );
      })}
      <button
        type="button"
        className="typing-chip is-handoff"
        title={text('typingOpenInOrviKiTitle')}
        aria-label={text('typingOpenInOrviKiTitle')}
        disabled={!handoffEnabled}
        data-tour="handoff"
        onClick={onHandoff}
      >
        <Icon name="out" size={14} /> Orvi KI
      </button>
    </div>
  );
}
