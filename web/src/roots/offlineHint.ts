// The application window's offline hint: after the first dictation that brought text, the
// window tells once that a local model can transcribe without a connection (unless local models
// are on already). The hint counts as given as soon as it was due, shown or not, and is never
// given while the onboarding shows.

import { unsubscriber, type Subscribed } from '../bridge/subscription';
import { text } from '../i18n/locale';
import type { Notice } from '../notices/store';
import type { Settings } from '../settings/defaults';

export const OFFLINE_HINT = 'offline';
export const OFFLINE_HINT_KEY = 'typing-offline-hint';

export const hintGiven = (settings: Settings): boolean => {
  const shown = settings['introductionHintsShown'];
  return Array.isArray(shown) && shown.includes(OFFLINE_HINT);
};

/** The settings with the offline hint noted as given. */
export function withHintGiven(settings: Settings): Settings {
  const shown = Array.isArray(settings['introductionHintsShown']) ? (settings['introductionHintsShown'] as unknown[]) : [];
  return { ...settings, introductionHintsShown: [...shown, OFFLINE_HINT] };
}

const brought = (payload: unknown): boolean => {
  const response = (payload as { response?: { text?: unknown } | null } | null)?.response;
  return typeof response?.text === 'string' && response.text.trim() !== '';
};

export interface OfflineHintDeps {
  onTranscribeDone(listener: (payload: unknown) => void): Subscribed;
  localModelsEnabled(): Promise<boolean>;
  /** The window's settings as they are now. */
  settings(): Settings;
  /** Hands a changed document to the window's settings editing. */
  change(next: Settings): void;
  notify(notice: Notice): void;
  dismiss(key: string): void;
  /** Opens the settings at Advanced with the offline dictation card in view. */
  openOfflineSettings(): void;
}

/** Follows `transcribe:done` until the hint was given; answers the function that stops it. */
export function startOfflineHint(deps: OfflineHintDeps): () => void {
  let given = false;
  return unsubscriber(
    deps.onTranscribeDone((payload) => {
      if (given || hintGiven(deps.settings()) || !brought(payload)) return;
      deps.localModelsEnabled().then(
        (enabled) => {
          if (given || hintGiven(deps.settings())) return;
          given = true;
          deps.change(withHintGiven(deps.settings()));
          if (enabled) return;
          deps.notify({
            key: OFFLINE_HINT_KEY,
            kind: 'info',
            text: text('typingOfflineHintText'),
            action: {
              label: text('typingOfflineHintSetup'),
              run: () => {
                deps.dismiss(OFFLINE_HINT_KEY);
                deps.openOfflineSettings();
              },
            },
            secondaryAction: { label: text('typingOfflineHintLater'), run: () => deps.dismiss(OFFLINE_HINT_KEY) },
          });
        },
        () => {},
      );
    }),
  );
}
