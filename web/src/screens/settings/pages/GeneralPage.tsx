// General page: insertion, audio signals, other audio while recording, languages and the
// custom instructions.

import { operations } from '../../../bridge';
import { text } from '../../../i18n/locale';
import { chosenLanguages, promptProblem, PROMPT_LIMIT } from '../../../settings/defaults';
import { Card, Segmented, Slider, TextArea, Toggle } from '../controls';
import { sayer, withValue, type PageProps } from '../pageProps';
import { addableLanguages, languageName, withLanguages } from '../panelLogic';

export function GeneralPage({ settings, update, lang, capabilities }: PageProps) {
  const say = sayer(lang);
  const set = (name: string, key: string, value: unknown) => update(withValue(settings, name, key, value), 'General');
  const g = settings.general;
  const insert = settings.insert;
  const audioSignals = capabilities?.['audioSignals'] !== false;
  const chosen = chosenLanguages(settings);
  const addable = addableLanguages(settings);
  const prompt = typeof settings.text['prompt'] === 'string' ? settings.text['prompt'] : '';
  const problem = promptProblem(prompt);
  const volume = typeof g['soundVolume'] === 'number' ? g['soundVolume'] : 60;

  return (
    <>
      <Card title={say('Insertion', 'Einfügen')}>
        <Toggle label={say('Auto-insert after transcription', 'Nach Transkription automatisch einfügen')} checked={insert['autoInsert'] === true} onChange={(v) => set('insert', 'autoInsert', v)} />
        {capabilities?.['contextAdaptation'] !== false && (
          <Toggle label={say('Adapt to surrounding text', 'An vorhandenen Text anpassen')} checked={insert['adaptToContext'] === true} onChange={(v) => set('insert', 'adaptToContext', v)} />
        )}
        <Toggle label={say('Copy to clipboard', 'In Zwischenablage kopieren')} checked={insert['alwaysCopyToClipboard'] === true} onChange={(v) => set('insert', 'alwaysCopyToClipboard', v)} />
      </Card>

      <Card title={say('Audio signals', 'Tonsignale')}>
        <Toggle
          label={say('Play sounds', 'Töne abspielen')}
          checked={g['soundEnabled'] === true}
          disabled={!audioSignals}
          onChange={(v) => set('general', 'soundEnabled', v)}
          {...(audioSignals ? {} : { note: say('Audio signals are unavailable on this system.', 'Tonsignale sind auf diesem System nicht verfügbar.') })}
        />
        {g['soundEnabled'] === true && (
          <>
            <Slider label={say('Volume', 'Lautstärke')} value={volume} min={0} max={100} step={5} onChange={(v) => set('general', 'soundVolume', v)} />
            <Segmented
              label={say('Sound style', 'Klang')}
              value={String(g['soundStyle'])}
              options={[
                { value: 'clean', label: 'Clean' },
                { value: 'water', label: 'Water' },
                { value: 'beep', label: 'Beep' },
              ]}
              onChange={(style) => {
                set('general', 'soundStyle', style);
                operations().previewSoundStyle(style, volume).catch(() => {});
              }}
            />
          </>
        )}
      </Card>

      <Card title={say('Audio while recording', 'Audio während der Aufnahme')}>
        <Segmented
          label={say('Audio while recording', 'Audio während der Aufnahme')}
          hideLabel
          value={String(settings.recording['audioWhileRecording'])}
          options={[
            { value: 'off', label: 'Normal' },
            { value: 'mute', label: say('Mute', 'Stummschalten') },
            { value: 'pause', label: say('Pause', 'Pausieren') },
          ]}
          onChange={(v) => set('recording', 'audioWhileRecording', v)}
        />
      </Card>

      <Card title={say('Languages', 'Sprachen')}>
        {chosen.length === 0 && <p className="st-note">{say('Automatic (detected during speech)', 'Automatisch (wird beim Sprechen erkannt)')}</p>}
        {chosen.length > 0 && (
          <ul className="st-pills">
            {chosen.map((code) => {
              const name = languageName(code, lang);
              return (
                <li key={code} className="st-pill">
                  {name}
                  <button
                    type="button"
                    className="st-pill-remove"
                    aria-label={say(`Remove ${name}`, `${name} entfernen`)}
                    onClick={() => update(withLanguages(settings, chosen.filter((c) => c !== code)), 'General')}
                  >
                    ×
                  </button>
                </li>
              );
            })}
          </ul>
        )}
        {addable.length > 0 ? (
          <select
            className="st-select"
            aria-label={say('Add language…', 'Sprache hinzufügen…')}
            value=""
            onChange={(e) => {
              const code = e.currentTarget.value;
              if (code !== '') update(withLanguages(settings, [...chosen, code]), 'General');
            }}
          >
            <option value="">{say('Add language…', 'Sprache hinzufügen…')}</option>
            {addable.map((code) => (
              <option key={code} value={code}>
                {languageName(code, lang)}
              </option>
            ))}
          </select>
        ) : (
          <p className="st-note">{say('All listed languages are selected.', 'Alle aufgeführten Sprachen sind ausgewählt.')}</p>
        )}
      </Card>

      <Card title={say('Prompt', 'Prompt')}>
        <TextArea
          label={say('Custom instructions', 'Eigene Anweisungen')}
          value={prompt}
          onChange={(v) => set('text', 'prompt', v)}
          footer={
            <>
              <p className="st-counter">{`${[...prompt].length} / ${PROMPT_LIMIT}`}</p>
              {problem !== null && (
                <p className="st-inline-error">{text(problem === 'tooLong' ? 'styleNoteTooLong' : 'styleNoteControlCharacters')}</p>
              )}
            </>
          }
        />
      </Card>
    </>
  );
}
