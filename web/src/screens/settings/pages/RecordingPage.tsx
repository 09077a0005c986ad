// Recording page: the microphone (listed once when the page is created) and the audio processing.

import { useEffect, useState } from 'react';
import { operations, type Microphone } from '../../../bridge';
import { text } from '../../../i18n/locale';
import { SPEED_FACTORS } from '../../../settings/defaults';
import { Card, Segmented, Select, Toggle } from '../controls';
import { withValue, type PageProps } from '../pageProps';
import { microphoneOptions, tempoLabel, withMicrophone } from '../panelLogic';

export function RecordingPage({ settings, update, lang }: PageProps) {
  const [microphones, setMicrophones] = useState<Microphone[]>([]);
  useEffect(() => {
    let live = true;
    operations()
      .listMicrophones()
      .then(
        (list) => live && Array.isArray(list) && setMicrophones(list.filter((m) => typeof m?.id === 'string')),
        () => {},
      );
    return () => {
      live = false;
    };
  }, []);
  const rec = settings.recording;
  const stored = typeof rec['microphone'] === 'string' ? rec['microphone'] : '';
  const speed = typeof rec['speedFactor'] === 'number' ? rec['speedFactor'] : 1;

  return (
    <>
      <Card title={text('settingsPageMicrophone', lang)}>
        <Select
          label={text('settingsPageMicrophone', lang)}
          value={stored}
          options={microphoneOptions(microphones, stored, lang)}
          onChange={(id) => update(withMicrophone(settings, id), 'Recording')}
        />
      </Card>
      <Card title={text('settingsPageAudioProcessing', lang)}>
        <Toggle
          label={text('settingsPageShortenLongPauses', lang)}
          checked={rec['cutSilence'] === true}
          onChange={(v) => update(withValue(settings, 'recording', 'cutSilence', v), 'Recording')}
        />
        <Segmented
          label={text('recordingTempo')}
          value={speed}
          options={SPEED_FACTORS.map((f) => ({ value: f, label: tempoLabel(f, lang) }))}
          onChange={(f) => update(withValue(settings, 'recording', 'speedFactor', f), 'Recording')}
          note={text('recordingTempoHint')}
        />
      </Card>
    </>
  );
}
