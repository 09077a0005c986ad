// General page: insertion, audio signals, other audio while recording, languages and the
// custom instructions.

import { operations } from '../../../bridge';
import { pick, text } from '../../../i18n/locale';
import { chosenLanguages, promptProblem, PROMPT_LIMIT } from '../../../settings/defaults';
import { Card, Segmented, Slider, TextArea, Toggle } from '../controls';
import { withValue, type PageProps } from '../pageProps';
import { addableLanguages, languageName, withLanguages } from '../panelLogic';

export function GeneralPage({ settings, update, lang, capabilities }: PageProps) {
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
      <Card title={pick('Einfügen', 'Insertion', lang)}>
        <Toggle
          label={pick('Nach Transkription automatisch einfügen', 'Auto-insert after transcription', lang)}
          checked={insert['autoInsert'] === true}
          onChange={(v) => set('insert', 'autoInsert', v)}
        />
        {capabilities?.['contextAdaptation'] !== false && (
          <Toggle
            label={pick('An vorhandenen Text anpassen', 'Adapt to surrounding text', lang)}
            checked={insert['adaptToContext'] === true}
            onChange={(v) => set('insert', 'adaptToContext', v)}
          />
        )}
        <Toggle
          label={pick('In Zwischenablage kopieren', 'Copy to clipboard', lang)}
          checked={insert['alwaysCopyToClipboard'] === true}
          onChange={(v) => set('insert', 'alwaysCopyToClipboard', v)}
        />
      </Card>

      <Card title={pick('Tonsignale', 'Audio signals', lang)}>
        <Toggle
          label={pick('Töne abspielen', 'Play sounds', lang)}
          checked={g['soundEnabled'] === true}
          disabled={!audioSignals}
          onChange={(v) => set('general', 'soundEnabled', v)}
          {...(audioSignals ? {} : { note: pick('Tonsignale sind auf diesem System nicht verfügbar.', 'Audio signals are unavailable on this system.', lang) })}
        />
        {g['soundEnabled'] === true && (
          <>
            <Slider label={pick('Lautstärke', 'Volume', lang)} value={volume} min={0} max={100} step={5} onChange={(v) => set('general', 'soundVolume', v)} />
            <Segmented
              label={pick('Klang', 'Sound style', lang)}
              value={String(g['soundStyle'])}
              options={[
                { value: 'clean', label: 'Clean' },
                { value: 'water', label: 'Water' },
                { value: 'beep', label: 'Beep' },
              ]}
              onChange={(style) => {
                set('general', 'soundStyle', style);
                operations()
                  .previewSoundStyle(style, volume)
                  .catch(() => {});
              }}
            />
          </>
        )}
      </Card>

      <Card title={pick('Audio während der Aufnahme', 'Audio while recording', lang)}>
        <Segmented
          label={pick('Audio während der Aufnahme', 'Audio while recording', lang)}
          hideLabel
          value={String(settings.recording['audioWhileRecording'])}
          options={[
            { value: 'off', label: 'Normal' },
            { value: 'mute', label: pick('Stummschalten', 'Mute', lang) },
            { value: 'pause', label: pick('Pausieren', 'Pause', lang) },
          ]}
          onChange={(v) => set('recording', 'audioWhileRecording', v)}
        />
      </Card>

      <Card title={pick('Sprachen', 'Languages', lang)}>
        {chosen.length === 0 && <p className="st-note">{pick('Automatisch (wird beim Sprechen erkannt)', 'Automatic (detected during speech)', lang)}</p>}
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
                    aria-label={pick(`${name} entfernen`, `Remove ${name}`, lang)}
                    onClick={() =>
                      update(
                        withLanguages(
                          settings,
                          chosen.filter((c) => c !== code),
                        ),
                        'General',
                      )
                    }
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
            aria-label={pick('Sprache hinzufügen…', 'Add language…', lang)}
            value=""
            onChange={(e) => {
              const code = e.currentTarget.value;
              if (code !== '') update(withLanguages(settings, [...chosen, code]), 'General');
            }}
          >
            <option value="">{pick('Sprache hinzufügen…', 'Add language…', lang)}</option>
            {addable.map((code) => (
              <option key={code} value={code}>
                {languageName(code, lang)}
              </option>
            ))}
          </select>
        ) : (
          <p className="st-note">{pick('Alle aufgeführten Sprachen sind ausgewählt.', 'All listed languages are selected.', lang)}</p>
        )}
      </Card>

      <Card title={pick('Prompt', 'Prompt', lang)}>
        <TextArea
          label={pick('Eigene Anweisungen', 'Custom instructions', lang)}
          value={prompt}
          onChange={(v) => set('text', 'prompt', v)}
          footer={
            <>
              <p className="st-counter">{`${[...prompt].length} / ${PROMPT_LIMIT}`}</p>
              {problem !== null && <p className="st-inline-error">{text(problem === 'tooLong' ? 'styleNoteTooLong' : 'styleNoteControlCharacters')}</p>}
            </>
          }
        />
      </Card>
    </>
  );
}
