// Settings editing in an application window: the screens' changes replace the settings in view at
// once and are saved by the window's SettingsEditor through the settings client.

import { useCallback, useRef } from 'react';
import { dismiss, notify } from '../notices/store';
import type { Settings } from '../settings/defaults';
import { rebaseEdits } from '../settings/client';
import { settingsClient } from '../settings/windowClient';
import { SettingsEditor } from './settingsEditor';
import type { RootSettings } from './useRootSettings';

export function useSettingsEditing(root: RootSettings): { change: (next: Settings) => void; flush: () => void } {
  const { setSettings, editsPending, followWanted } = root;
  const editor = useRef<SettingsEditor<Settings> | null>(null);
  editor.current ??= new SettingsEditor<Settings>({
    save: (value) => settingsClient().saveRepairedSettings(value),
    rebase: (stored, sent, edited) =>
      settingsClient().repairSettings(edited === null ? stored : rebaseEdits(stored, sent, edited)),
    show: (value) => setSettings(value),
    announce: (stored) => settingsClient().broadcastSettings(stored),
    idle: () => followWanted.current(),
    notify,
    dismiss,
    setTimer: (fn, ms) => setTimeout(fn, ms),
    clearTimer: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
  });

  editsPending.current = () => editor.current?.hasPending() === true;

  const change = useCallback(
    (next: Settings) => {
      setSettings(next);
      editor.current?.change(next);
    },
    [setSettings],
  );
  const flush = useCallback(() => void editor.current?.flush(), []);
  return { change, flush };
}
