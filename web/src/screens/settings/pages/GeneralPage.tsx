// General page: insertion, audio signals, other audio while recording, languages and the
// custom instructions.

import { operations } from '../../../bridge';
import { fill, text } from '../../../i18n/locale';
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
      <Card title={text('settingsPageInsertion', lang)}>
        <Toggle
          label={text('settingsPageAutoInsertAfterTranscription', lang)}
          checked={insert['autoInsert'] === true}
          onChange={(v) => set('insert', 'autoInsert', v)}
        />
        {capabilities?.['contextAdaptation'] !== false && (
          <Toggle
            label={text('settingsPageAdaptToSurroundingText', lang)}
            checked={insert['adaptToContext'] === true}
            onChange={(v) => set('insert', 'adaptToContext', v)}
          />
        )}
        <Toggle
          label={text('settingsPageCopyToClipboard', lang)}
          checked={insert['alwaysCopyToClipboard'] === true}
          onChange={(v) => set('insert', 'alwaysCopyToClipboard', v)}
        />
      </Card>

      <Card title={text('settingsPageAudioSignals', lang)}>
        <Toggle
          label={text('settingsPagePlaySounds', lang)}
          checked={g['soundEnabled'] === true}
          disabled={!audioSignals}
          onChange={(v) => set('general', 'soundEnabled', v)}
          {...(audioSignals ? {} : { note: text('settingsPageAudioSignalsAreUnavailable', lang) })}
        />
        {g['soundEnabled'] === true && (
          <>
            <Slider label={text('settingsPageVolume', lang)} value={volume} min={0} max={100} step={5} onChange={(v) => set('general', 'soundVolume', v)} />
            <Segmented
              label={text('settingsPageSoundStyle', lang)}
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

      <Card title={text('settingsPageAudioWhileRecording', lang)}>
        <Segmented
          label={text('settingsPageAudioWhileRecording', lang)}
          hideLabel
          value={String(settings.recording['audioWhileRecording'])}
          options={[
            { value: 'off', label: 'Normal' },
            { value: 'mute', label: text('settingsPageMute', lang) },
            { value: 'pause', label: text('settingsPagePause', lang) },
          ]}
          onChange={(v) => set('recording', 'audioWhileRecording', v)}
        />
      </Card>

      <Card title={text('settingsPageLanguages', lang)}>
        {chosen.length === 0 && <p className="st-note">{text('settingsPageAutomaticDetectedDuringSpeech', lang)}</p>}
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
                    aria-label={fill(text('settingsPageRemoveNamed', lang), 'value', name)}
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
            aria-label={text('settingsPageAddLanguage', lang)}
            value=""
            onChange={(e) => {
              const code = e.currentTarget.value;
              if (code !== '') update(withLanguages(settings, [...chosen, code]), 'General');
            }}
          >
            <option value="">{text('settingsPageAddLanguage', lang)}</option>
            {addable.map((code) => (
              <option key={code} value={code}>
                {languageName(code, lang)}
              </option>
            ))}
          </select>
        ) : (
          <p className="st-note">{text('settingsPageAllListedLanguagesAre', lang)}</p>
        )}
      </Card>

      <Card title={text('settingsPagePrompt', lang)}>
        <TextArea
          label={text('settingsPageCustomInstructions', lang)}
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
