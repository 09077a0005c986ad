// The settings-and-appearance state each root holds: the typing settings as normalised for this
// window, the system colours, the platform defaults, and the theme applied to the document (the
// controller window also pushes the pill's appearance).

import { useEffect, useLayoutEffect, useRef, useState } from 'react';
import { serviceBase } from '../account';
import { operations, type PlatformCapabilities, type SystemColors } from '../bridge';
import { useSubscription } from '../bridge/useSubscription';
import { currentLocale, setLocale, text } from '../i18n/locale';
import { notify } from '../notices/store';
import { settingsServiceOverride } from '../net/service';
import { mark } from '../perf/marks';
import { createDefaultSettings, DEFAULT_SHOW_WINDOW, type PlatformDefaults, type Settings } from '../settings/defaults';
import { setSettingsPlatform, settingsClient } from '../settings/windowClient';
import { syncVocabulary } from '../dictionary/vocabularySync';
import { whenIdle } from '../storage/idle';
import { accentFor, applyTheme, type ThemeMode } from '../theme/theme';

export const DEFAULT_SYSTEM_COLORS: SystemColors = {
  accent: '#008AFE',
  colorPrevalence: false,
  appsUseLightTheme: true,
  highContrast: false,
};

export function platformDefaultsOf(caps: PlatformCapabilities | null): PlatformDefaults {
  if (caps === null || typeof caps.defaultShortcuts !== 'object' || caps.defaultShortcuts === null)
    return { showWindow: DEFAULT_SHOW_WINDOW, primaryModifier: 'ctrl' };
  const show = caps.defaultShortcuts.showWindow;
  return {
    showWindow: typeof show === 'string' && show !== '' ? show : DEFAULT_SHOW_WINDOW,
    primaryModifier: typeof caps.primaryModifier === 'string' ? caps.primaryModifier : 'ctrl',
  };
}

export interface RootSettings {
  settings: Settings;
  setSettings: (next: Settings) => void;
  ready: boolean;
  systemReady: boolean;
  system: SystemColors;
  systemMode: ThemeMode;
  platform: PlatformDefaults;
  capabilities: PlatformCapabilities | null;
  /** Whether edits of this window wait or are being saved: a `settings-changed` waits for them. */
  editsPending: { current: () => boolean };
  /** Called once those edits are saved: follows a `settings-changed` that waited for them. */
  followWanted: { current: () => void };
}

export function useRootSettings(isController: boolean): RootSettings {
  const ops = operations();
  const [settings, setSettings] = useState<Settings>(() => createDefaultSettings());
  const [ready, setReady] = useState(false);
  const [systemReady, setSystemReady] = useState(false);
  const [system, setSystem] = useState<SystemColors>(DEFAULT_SYSTEM_COLORS);
  const [capabilities, setCapabilities] = useState<PlatformCapabilities | null>(null);
  const platformRef = useRef<PlatformDefaults>(platformDefaultsOf(null));
  const editsPending = useRef<() => boolean>(() => false);
  const followWanted = useRef<() => void>(() => {});

  // 1. Settings and platform capabilities, in parallel; a failed load leaves the defaults.
  useEffect(() => {
    let live = true;
    const loaded = settingsClient()
      .loadSettings()
      .then(
        (doc): unknown => doc,
        () => null,
      );
    const caps = ops.getPlatformCapabilities().then(
      (c) => c,
      () => null,
    );
    void Promise.all([loaded, caps]).then(([doc, c]) => {
      if (!live) return;
      platformRef.current = platformDefaultsOf(c);
      setSettingsPlatform(platformRef.current);
      setCapabilities(c);
      setSettings(settingsClient().repairSettings(doc ?? createDefaultSettings()));
      setReady(true);
      mark('settings-ready');
    });
    return () => {
      live = false;
    };
  }, [ops]);

  // The capabilities stay current: each change asks afresh and only the latest answer counts.
  useSubscription(
    (live) => {
      let latest = 0;
      return ops.onCapabilitiesChanged(() => {
        const request = ++latest;
        ops.refreshPlatformCapabilities().then(
          (c) => {
            if (live() && request === latest) {
              platformRef.current = platformDefaultsOf(c);
              setSettingsPlatform(platformRef.current);
              setCapabilities(c);
            }
          },
          () => {},
        );
      });
    },
    [ops],
  );

  // 3. Saves of any window: the view and the base of the next save move together to the document
  // the core stored, read again. While this window's own edits wait or are being saved, that
  // waits until they are done (their save's answer is the stored document too).
  useSubscription(
    (live) => {
      let wanted = false;
      const follow = () => {
        wanted = false;
        settingsClient()
          .followStoredSettings(() => {
            if (!live()) return false;
            wanted = editsPending.current();
            return !wanted;
          })
          .then(
            (doc) => {
              if (doc !== null) setSettings(doc);
            },
            () => {},
          );
      };
      followWanted.current = () => {
        if (wanted) follow();
      };
      return settingsClient().onSettingsChanged((payload) => {
        if (typeof payload !== 'object' || payload === null || Array.isArray(payload)) return;
        if (editsPending.current()) wanted = true;
        else follow();
      });
    },
    [ops],
  );

  // 4. System colours.
  useSubscription(
    (live) => {
      const adopt = (colors: SystemColors) => {
        if (live() && typeof colors === 'object' && colors !== null) setSystem({ ...DEFAULT_SYSTEM_COLORS, ...colors });
      };
      ops
        .getSystemColors()
        .then(adopt, () => {})
        .finally(() => live() && setSystemReady(true));
      return ops.onSystemColorsChanged(adopt);
    },
    [ops],
  );

  // 5. Once both are in: store the system colours for the next start.
  const cacheAsked = useRef(false);
  useEffect(() => {
    if (!ready || !systemReady || cacheAsked.current) return;
    cacheAsked.current = true;
    return whenIdle(() => {
      ops.refreshSystemColorsCache().catch(() => notify({ key: 'system-colors-cache-failed', kind: 'error', text: text('systemColorsSaveFailed') }));
    });
  }, [ready, systemReady, ops]);

  // The settings' vocabulary and learned terms go into the dictionary once, when idle after the
  // first load; the vocabulary text then lists the dictionary's active terms.
  const latestSettings = useRef(settings);
  latestSettings.current = settings;
  const vocabularySynced = useRef(false);
  useEffect(() => {
    if (!ready || vocabularySynced.current) return;
    let live = true;
    const cancel = whenIdle(() => {
      vocabularySynced.current = true;
      void syncVocabulary(latestSettings.current, {
        importTerms: (entries) => ops.dictImportTerms(entries),
        live: () => live,
        save: (next) =>
          settingsClient()
            .saveRepairedSettings(next)
            .then((stored) => {
              if (live && typeof stored === 'object' && stored !== null) setSettings(settingsClient().repairSettings(stored));
            }),
      });
    });
    return () => {
      live = false;
      cancel();
    };
  }, [ready, ops]);

  // 6. The interface language follows the settings.
  const language = settings.general['language'] === 'de' ? 'de' : 'en';
  if (currentLocale() !== language) setLocale(language);

  // The service address of the settings, which builds that allow it take as the service base.
  const serviceOverride = settingsServiceOverride(settings);
  useEffect(() => serviceBase().setOverride(serviceOverride), [serviceOverride]);

  // 7. Theme and, in the controller window, the pill's appearance.
  const systemMode: ThemeMode = system.appsUseLightTheme ? 'light' : 'dark';
  const g = settings.general;
  const scale = typeof g['interfaceScale'] === 'number' ? g['interfaceScale'] : 100;
  useLayoutEffect(() => {
    const accentHex = accentFor(g['accentSource'], system.accent);
    const mode = applyTheme(document.documentElement, {
      setting: typeof g['theme'] === 'string' ? g['theme'] : 'system',
      systemMode,
      accentHex,
      highContrast: system.highContrast,
      scale,
    });
    document.documentElement.lang = language;
    if (!isController) return;
    const size = typeof g['pillSize'] === 'number' ? g['pillSize'] : 30;
    ops
      .pushPillAppearance({
        mode,
        followsSystem: g['theme'] === 'system',
        accentHex,
        highContrast: system.highContrast,
        scale: 100 + (size - 30) * 0.3,
        position: g['pillPosition'],
        enabled: g['pillEnabled'],
        style: g['pillStyle'],
        expand: g['pillExpand'],
        locale: g['language'],
      })
      .catch(() => {});
    /* eslint-disable react-hooks/exhaustive-deps -- the settings read one by one are the dependencies */
  }, [
    g['theme'],
    g['accentSource'],
    scale,
    language,
    g['pillSize'],
    g['pillPosition'],
    g['pillEnabled'],
    g['pillStyle'],
    g['pillExpand'],
    system,
    systemMode,
    isController,
    ops,
    /* eslint-enable react-hooks/exhaustive-deps */
  ]);

  return {
    settings,
    setSettings,
    ready,
    systemReady,
    system,
    systemMode,
    platform: platformRef.current,
    capabilities,
    editsPending,
    followWanted,
  };
}
