// A preview surface for driving the shared pieces in a built page (address query preview=1):
// it exposes the notices, a text wipe and the window-drag rule to the driving browser as
// window.__orvi_preview, and shows a screen named by the query's `screen` (account, models).

import { useEffect, useState } from 'react';
import { dismiss, getNotices, notify, type Notice } from '../notices/store';
import { Card } from '../screens/settings/controls';
import { AiProviderSection } from '../screens/settings/models/AiProviderSection';
import { ModelsPage } from '../screens/settings/models/ModelsPage';
import { AccountPreview } from '../screens/signin/AccountPreview';
import type { Settings } from '../settings/defaults';
import { currentLocale, text } from '../i18n/locale';
import { startsWindowDrag } from '../screens/chrome/drag';
import { TextWipe } from '../wipe/TextWipe';

interface WipeState {
  previous: string | null;
  next: string;
  runs: number;
  done: number;
}

const previewScreen = (): string | null => (typeof location === 'undefined' ? null : new URLSearchParams(location.search).get('screen'));

export interface PreviewPanelProps {
  settings: Settings;
  ready: boolean;
  change: (next: Settings) => void;
}

export function PreviewPanel({ settings, ready, change }: PreviewPanelProps) {
  const screen = previewScreen();
  const lang = currentLocale();
  const [wipe, setWipe] = useState<WipeState>({ previous: null, next: '', runs: 0, done: 0 });
  useEffect(() => {
    const api = {
      notify: (notice: Notice) => notify(notice),
      dismiss: (key: string) => dismiss(key),
      notices: () => getNotices().map(({ key, kind, text: t }) => ({ key, kind, text: t })),
      text: (key: string) => text(key),
      wipe: (previous: string | null, next: string) => setWipe((w) => ({ ...w, previous, next, runs: w.runs + 1 })),
      /** Whether a primary press on the first element matching `selector` would move the window. */
      startsWindowDrag: (selector: string) => startsWindowDrag({ button: 0, target: document.querySelector(selector) }),
    };
    Object.defineProperty(window, '__orvi_preview', { value: Object.freeze(api), configurable: true });
  }, []);
  return (
    <section className="preview-panel" data-preview-wipe-done={wipe.done}>
      {screen === 'account' && <AccountPreview />}
      {screen === 'models' && ready && (
        <>
          <Card title={text('settingsPageAIProvider', lang)}>
            <AiProviderSection settings={settings} update={(next) => change(next)} lang={lang} />
          </Card>
          {(settings as Record<string, unknown>)['modelSource'] === 'byok' && (
            <ModelsPage settings={settings} update={(next) => change(next)} lang={lang} capabilities={null} />
          )}
        </>
      )}
      {wipe.runs > 0 && (
        <TextWipe
          key={wipe.runs}
          className="preview-wipe"
          previous={wipe.previous}
          next={wipe.next}
          onDone={() => setWipe((w) => ({ ...w, done: w.done + 1 }))}
        />
      )}
    </section>
  );
}
