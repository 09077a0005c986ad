// Settings editing in an application window: the screens' changes replace the settings in view at
// once and are saved by the window's SettingsEditor through the settings client.

import { useCallback, useEffect, useRef } from 'react';
import { dismiss, notify } from '../notices/store';
import type { Settings } from '../settings/defaults';
import { settingsClient } from '../settings/windowClient';
import { SettingsEditor } from './settingsEditor';
import type { RootSettings } from './useRootSettings';

export function useSettingsEditing(root: RootSettings): { change: (next: Settings) => void; flush: () => void } {
  const { setSettings, skipNextSettingsEvent } = root;
  const editor = useRef<SettingsEditor<Settings> | null>(null);
  editor.current ??= new SettingsEditor<Settings>(root.settings, {
    // The client saves against the document this window last saw from the core.
    save: (_base, value) => settingsClient().saveRepairedSettings(value),
    announce: (value) => settingsClient().broadcastSettings(value),
    notify,
    dismiss,
    setSkipNextEvent: (skip) => {
      skipNextSettingsEvent.current = skip;
    },
    setTimer: (fn, ms) => setTimeout(fn, ms),
    clearTimer: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
  });

  useEffect(() => {
    editor.current?.adopt(root.settings);
  }, [root.settings]);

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
