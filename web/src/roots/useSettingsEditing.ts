// Settings editing in an application window: the screens' changes replace the settings in view at
// once and are saved by the window's SettingsEditor.

import { useCallback, useEffect, useRef } from 'react';
import { operations } from '../bridge';
import { dismiss, notify } from '../notices/store';
import type { Settings } from '../settings/defaults';
import { SettingsEditor } from './settingsEditor';
import type { RootSettings } from './useRootSettings';

export function useSettingsEditing(root: RootSettings): { change: (next: Settings) => void; flush: () => void } {
  const { setSettings, skipNextSettingsEvent } = root;
  const editor = useRef<SettingsEditor<Settings> | null>(null);
  editor.current ??= new SettingsEditor<Settings>(root.settings, {
    save: (base, value) => operations().typingSettingsSave(base, value),
    announce: (value) => operations().emitSettingsChanged(value),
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
