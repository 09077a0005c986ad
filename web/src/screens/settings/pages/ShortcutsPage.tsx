// Shortcuts page: the recording shortcut, the show-window shortcut and the recording mode. At
// most one slot records at a time.

import { useEffect } from 'react';
import { text } from '../../../i18n/locale';
import { ShortcutRecorder, shortcutsUnavailableText, useShortcutRecording } from '../../shortcuts/ShortcutRecorder';
import { notify } from '../../../notices/store';
import type { Settings } from '../../../settings/defaults';
import { Card, Segmented } from '../controls';
import { withValue, type PageProps } from '../pageProps';

export function ShortcutsPage(props: PageProps) {
  const { settings, update, lang, capabilities } = props;
  const save = (next: Record<string, unknown>) => update(next as Settings, 'Shortcuts');
  const recording = useShortcutRecording('recording', settings, save);
  const showWindow = useShortcutRecording('showWindow', settings, save);
  const reported = capabilities?.['globalShortcutsState'];
  const state = typeof reported === 'object' && reported !== null ? (reported as Record<string, unknown>) : {};

  // At most one slot records: starting one ends the other.
  const start = (which: 'recording' | 'showWindow') => {
    if (which === 'recording') {
      showWindow.stop();
      recording.toggle();
    } else {
      recording.stop();
      showWindow.toggle();
    }
  };

  useEffect(() => {
    if (state['state'] !== 'unavailable') return;
    const reason = typeof state['reason'] === 'string' ? state['reason'] : '';
    notify({ key: 'shortcuts-unavailable', kind: 'warn', text: shortcutsUnavailableText(reason) });
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [state['state'], state['reason']]);

  // Without the service no combination is held by another program; the notice says why.
  const unavailable = state['state'] === 'unavailable';
  const warningOf = (value: unknown) => (!unavailable && typeof value === 'string' ? value : null);
  const show = settings.shortcuts.showWindow;
  const rec = settings.recording;
  const rowName = text('settingsPageShowWindow', lang);
  const recName = text('settingsPageRecordShortcut', lang);

  // The recorder draws its own field label, tooltip and accessible name from the row name.
  return (
    <Card title={text('settingsPageShortcuts', lang)}>
      <fieldset className="st-fieldset" disabled={state['blocked'] === true}>
        <ShortcutRecorder
          value={String(rec['accelerator'] ?? '')}
          warning={warningOf(rec['acceleratorWarning'])}
          active={recording.active}
          onToggle={() => start('recording')}
          label={recName}
        />
        <ShortcutRecorder
          value={String(show['accelerator'] ?? '')}
          warning={warningOf(show['warning'])}
          active={showWindow.active}
          onToggle={() => start('showWindow')}
          label={rowName}
        />
        <Segmented
          label={text('settingsPageRecordingMode', lang)}
          value={String(rec['mode'])}
          options={[
            { value: 'toggle', label: text('settingsPageToggle', lang) },
            { value: 'push-to-talk', label: text('settingsPagePushToTalk', lang) },
          ]}
          onChange={(v) => update(withValue(settings, 'recording', 'mode', v), 'Shortcuts')}
        />
      </fieldset>
    </Card>
  );
}
