// The shortcut recorder of the settings and onboarding screens: a button that shows the
// shortcut and, when pressed, records a new one; the hooks that run the capture session, keep
// Space and Enter releases from pressing the button again, and check what was pressed.

import { useEffect, useRef, useState } from 'react';
import { operations } from '../../bridge';
import { currentLocale, fill, text } from '../../i18n/locale';
import { dismiss, notify } from '../../notices/store';
import { checkAccelerator, checkKeyEvent, displayAccelerator, type Slot } from './accelerators';
import { startCaptureSession } from './captureSession';

export const CAPTURE_ERROR_NOTICE = 'shortcut-capture-error';

/** The core's answer when this session has no system-wide capture. */
export const isCaptureUnavailable = (message: string): boolean => / shortcut recording is unavailable in this session\.$/.test(message);

/** The keys of the core's capture failures (their English text is the core's); another text stays as the core wrote it. */
const CAPTURE_ERROR_KEYS: Readonly<Record<string, string>> = {
  'Shortcut delivery thread is unavailable.': 'shortcutCaptureDeliveryUnavailable',
  'Shortcut recording lock failed.': 'shortcutCaptureLockFailed',
  'Invalid shortcut recording session.': 'shortcutCaptureSessionInvalid',
};
export function captureErrorText(message: string): string {
  const key = CAPTURE_ERROR_KEYS[message];
  return key === undefined ? message : text(key);
}

/** The reason the shortcut service gave for being unavailable, in the interface language. */
export function shortcutsUnavailableText(reason: string): string {
  if (reason.startsWith('Global shortcuts are not available in a Wayland session.')) return text('shortcutUnavailableWayland');
  return text('shortcutUnavailableSession');
}

/** Whether the platform record says the global shortcuts are unavailable in this session. */
export function shortcutsUnavailable(capabilities: Record<string, unknown> | null | undefined): boolean {
  const state = capabilities?.['globalShortcutsState'];
  return typeof state === 'object' && state !== null && (state as Record<string, unknown>)['state'] === 'unavailable';
}

/** Runs a capture session while `active` is true; its failures become the capture notice. */
export function useShortcutCapture(active: boolean, onCapture: (accelerator: string) => void): void {
  const handler = useRef(onCapture);
  handler.current = onCapture;
  useEffect(() => {
    if (!active) return;
    return startCaptureSession(
      operations(),
      (accelerator) => handler.current(accelerator),
      (message) => {
        // Without a system-wide capture this window still records the keys it sees.
        if (isCaptureUnavailable(message)) return;
        notify({
          key: CAPTURE_ERROR_NOTICE,
          kind: 'error',
          text: fill(text('shortcutRecordingFailed'), 'message', captureErrorText(message)),
        });
      },
    );
  }, [active]);
}

const isSpace = (event: KeyboardEvent) => event.key === ' ' || event.key === 'Spacebar' || event.code === 'Space';

/**
 * Once recording has been active, the next release of Space or Enter is cancelled, until a key
 * goes down while recording is off: releasing the Space of a just-captured Ctrl+Space does not
 * press the focused button again.
 */
export function useSuppressSpaceEnterRelease(active: boolean): void {
  const armed = useRef(false);
  if (active) armed.current = true;
  useEffect(() => {
    const down = () => {
      if (!active) armed.current = false;
    };
    const up = (event: KeyboardEvent) => {
      if (!armed.current || !(isSpace(event) || event.key === 'Enter')) return;
      armed.current = active;
      event.preventDefault();
      event.stopPropagation();
    };
    window.addEventListener('keydown', down, true);
    window.addEventListener('keyup', up, true);
    return () => {
      window.removeEventListener('keydown', down, true);
      window.removeEventListener('keyup', up, true);
    };
  }, [active]);
}

export interface ShortcutRecorderProps {
  value: string;
  warning?: string | null;
  active: boolean;
  onToggle: () => void;
  /** The field label, e.g. "Record shortcut". */
  label: string;
}

export function ShortcutRecorder({ value, warning, active, onToggle, label }: ShortcutRecorderProps) {
  const shown = displayAccelerator(value, currentLocale() === 'de');
  return (
    <div className="shortcut-field">
      <span className="shortcut-label">{label}</span>
      <button
        type="button"
        className={`shortcut-recorder${active ? ' is-recording' : ''}`}
        aria-pressed={active}
        data-shortcut={value}
        title={active ? text('shortcutPressCombination') : text('shortcutClickToChange')}
        aria-label={active ? fill(text('shortcutRecordingNamed'), 'label', label) : fill(text('shortcutChangeNamed'), 'label', label)}
        onClick={onToggle}
      >
        {active ? text('shortcutPressKeys') : shown === '' ? text('shortcutNotSet') : <kbd>{shown}</kbd>}
      </button>
      {warning ? (
        <p className="shortcut-warning" role="status">
          {text('shortcutOccupiedWarning')}
        </p>
      ) : null}
    </div>
  );
}

type Settings = Record<string, unknown>;

/**
 * Recording mode for one slot: the recorder's toggle, the capture session, and the page's key
 * presses (Escape ends it; a lone Windows key is ignored). Errors become the notice
 * "shortcut-capture-error"; accepted settings go to `onChange` and end recording mode.
 */
export function useShortcutRecording<S extends Settings>(slot: Slot, settings: S, onChange: (next: S) => void) {
  const [active, setActive] = useState(false);
  const latest = useRef({ settings, onChange });
  latest.current = { settings, onChange };

  const accept = (result: ReturnType<typeof checkAccelerator>) => {
    if ('error' in result) {
      notify({ key: CAPTURE_ERROR_NOTICE, kind: 'error', text: result.error });
      return;
    }
    latest.current.onChange(result.settings as S);
    setActive(false);
  };

  useShortcutCapture(active, (accelerator) => accept(checkAccelerator(accelerator, latest.current.settings, slot, currentLocale())));
  useSuppressSpaceEnterRelease(active);

  useEffect(() => {
    if (!active) return;
    const onKeyDown = (event: KeyboardEvent) => {
      event.preventDefault();
      event.stopPropagation();
      if (event.key === 'Escape') {
        setActive(false);
        return;
      }
      if (event.key === 'Meta' || event.key === 'OS') return;
      if (event.repeat) return;
      accept(checkKeyEvent(event, latest.current.settings, slot, currentLocale()));
    };
    window.addEventListener('keydown', onKeyDown, true);
    return () => {
      window.removeEventListener('keydown', onKeyDown, true);
      dismiss(CAPTURE_ERROR_NOTICE);
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [active, slot]);

  return { active, toggle: () => setActive((on) => !on), stop: () => setActive(false) };
}
