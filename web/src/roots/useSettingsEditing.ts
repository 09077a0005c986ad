// Settings editing in an application window: every change replaces the settings in view and is
// saved 180 ms after the last one; a failed save keeps the document pending (unless a newer one
// is) and the next change or `flush` saves it again. A saved document is announced to the other
// windows; this window then ignores the echo of its own announcement once.

import { useCallback, useEffect, useRef } from 'react';
import { operations } from '../bridge';
import { pick } from '../i18n/locale';
import { dismiss, notify } from '../notices/store';
import type { Settings } from '../settings/defaults';
import type { RootSettings } from './useRootSettings';

export const SETTINGS_FLUSH_MS = 180;

export function useSettingsEditing(root: RootSettings): { change: (next: Settings) => void; flush: () => void } {
  const ops = operations();
  const pending = useRef<Settings | null>(null);
  const base = useRef<Settings>(root.settings);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const { setSettings, skipNextSettingsEvent } = root;

  // What the window last loaded or saved is the base of the next save.
  useEffect(() => {
    if (pending.current === null) base.current = root.settings;
  }, [root.settings]);

  const flush = useCallback(() => {
    if (timer.current !== null) clearTimeout(timer.current);
    timer.current = null;
    const doc = pending.current;
    if (doc === null) return;
    pending.current = null;
    ops.typingSettingsSave(base.current, doc).then(
      () => {
        base.current = doc;
        dismiss('settings-save-failed');
        skipNextSettingsEvent.current = true;
        ops.emitSettingsChanged(doc).then(
          () => dismiss('settings-sync-failed'),
          () => {
            skipNextSettingsEvent.current = false;
            notify({
              key: 'settings-sync-failed',
              kind: 'error',
              text: pick(
                'Die Einstellung wurde gespeichert, konnte aber nicht an alle App-Bereiche weitergegeben werden. Öffne die App erneut.',
                'The setting was saved, but could not be shared with all parts of the app. Reopen the app.',
              ),
            });
          },
        );
      },
      () => {
        pending.current ??= doc;
        notify({
          key: 'settings-save-failed',
          kind: 'error',
          text: pick(
            'Die Einstellung konnte nicht gespeichert werden. Deine Änderung bleibt geöffnet und wird beim nächsten Versuch erneut gespeichert.',
            'The setting could not be saved. Your change remains open and will be saved again on the next attempt.',
          ),
        });
      },
    );
  }, [ops, skipNextSettingsEvent]);

  const change = useCallback(
    (next: Settings) => {
      setSettings(next);
      pending.current = next;
      if (timer.current !== null) clearTimeout(timer.current);
      timer.current = setTimeout(flush, SETTINGS_FLUSH_MS);
    },
    [flush, setSettings],
  );

  useEffect(() => () => {
    if (timer.current !== null) clearTimeout(timer.current);
  }, []);

  return { change, flush };
}
