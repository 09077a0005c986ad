// The run insights panel of the opened card (with the Lab switched on).

import type { Locale } from '../../i18n/locale';
import { byokFacts, changedPart, duration, modelLabel, size, sourceOf, stagesOf, wordCount } from './insights';
import { pick } from '../../i18n/locale';

const SOURCE_NAMES = {
  local: ['Offline', 'Offline'],
  byok: ['Eigener Anbieter', 'Own provider'],
  cloud: ['Online', 'Online'],
  mock: ['Attrappe', 'Mock'],
} as const;

const INSERTION: Record<string, [string, string]> = {
  inserted: ['Am Cursor eingefügt', 'Inserted at the cursor'],
  dispatched: ['An die Zielanwendung übergeben', 'Handed to the target app'],
  clipboard_only: ['Nur in die Zwischenablage', 'Clipboard only'],
  failed: ['Einfügen fehlgeschlagen', 'Insertion failed'],
  none: ['Nicht eingefügt', 'Not inserted'],
};

const num = (v: unknown): number => (typeof v === 'number' && Number.isFinite(v) ? v : 0);
const str = (v: unknown): string => (typeof v === 'string' ? v : '');

function recognisedAt(value: string, locale: Locale): string {
  if (value === '') return pick('Noch nicht', 'Not yet');
  const when = new Date(value);
  if (Number.isNaN(when.getTime())) return value;
  return new Intl.DateTimeFormat(locale === 'de' ? 'de-DE' : 'en-US', { dateStyle: 'short', timeStyle: 'medium' }).format(when);
}

export function RunInsights({
  dictation: d,
  audioSize,
  runCount,
  locale,
}: {
  dictation: Record<string, unknown>;
  audioSize: number;
  runCount: number;
  locale: Locale;
}) {
  const stages = stagesOf(d['stages_json']);
  const recipeId = str(d['recipe_id']);
  const source = sourceOf(recipeId, stages);
  const language = str(d['language']);
  const raw = num(d['duration_ms_raw']);
  const sent = num(d['duration_ms_sent']);
  const cut = raw - sent;
  const total = num(d['total_ms']);
  const facts = byokFacts(d['raw_response_json']);
  const textNow = str(d['text']);
  const original = str(d['text_original']);
  const timed = stages.filter((s) => num(s.ms) > 0);
  const rest = total - timed.reduce((sum, s) => sum + num(s.ms), 0);
  const slices = [
    ...timed.map((s) => ({ name: str(s.name) || str(s.kind), ms: num(s.ms), model: str(s.model) })),
    ...(rest > 0 && timed.length > 0 ? [{ name: pick('Übertragung', 'Transfer'), ms: rest, model: '' }] : []),
  ];
  const sliceTotal = slices.reduce((sum, s) => sum + s.ms, 0);
  const asr = stages.filter((s) => s.kind === 'asr' && typeof s.text === 'string' && s.text !== '').slice(0, 2);
  const insert = str(d['insert_result']) in INSERTION ? str(d['insert_result']) : 'none';
  const [sourceDe, sourceEn] = SOURCE_NAMES[source];
  const credits =
    source === 'byok'
      ? pick('Keine', 'None')
      : source === 'local'
        ? pick('Gratis', 'Free')
        : num(d['credits_used']).toLocaleString(locale === 'de' ? 'de-DE' : 'en-US', { minimumFractionDigits: 1, maximumFractionDigits: 1 });
  const creditsHint =
    source === 'byok'
      ? pick('Keine Orvi-Credits verbraucht. Dein Anbieter rechnet direkt mit dir ab.', 'No Orvi credits used. Your provider bills you directly.')
      : pick('Für diesen Lauf abgerechnete Credits', 'Credits charged for this run');
  const change = changedPart(original, textNow);
  const sampleRate = num(d['audio_sample_rate']);

  return (
    <section className="typing-insights" aria-label={pick('Analyse der Transkription', 'Transcription analysis')}>
      <div className="typing-insights-badges">
        <span className="typing-badge" data-source={source}>
          {pick(sourceDe, sourceEn)}
        </span>
        <span className="typing-badge" title={recipeId}>
          {modelLabel(source, recipeId, str(d['recipe_name']), stages)}
        </span>
        <span className="typing-badge">{language === '' || language === 'auto' ? pick('Sprache automatisch', 'Auto language') : language.toUpperCase()}</span>
        {runCount > 1 && <span className="typing-badge">{`${runCount} ${pick('Läufe', 'runs')}`}</span>}
        {str(d['error_code']) !== '' && <span className="typing-badge is-danger">{str(d['error_code'])}</span>}
      </div>
      <dl className="typing-insights-metrics">
        <div title={pick('Wie lange die Erkennung selbst gebraucht hat', 'How long the recognition itself took')}>
          <dt>{pick('Latenz', 'Latency')}</dt>
          <dd>{duration(total)}</dd>
        </div>
        <div title={pick('Länge der rohen Aufnahme', 'Length of the raw recording')}>
          <dt>{pick('Aufgenommen', 'Recorded')}</dt>
          <dd>{duration(raw)}</dd>
        </div>
        <div title={pick('Tonlänge nach dem Herausschneiden der Pausen', 'Audio length after cutting pauses')}>
          <dt>{pick('Gesendet', 'Sent')}</dt>
          <dd>{duration(sent)}</dd>
        </div>
        <div title={pick('Vor dem Senden entfernte Pausen und Stille', 'Pauses and silence removed before sending')}>
          <dt>{pick('Geschnitten', 'Cut out')}</dt>
          <dd>{cut > 0 ? `−${duration(cut)}` : '—'}</dd>
        </div>
        <div title={creditsHint}>
          <dt>Credits</dt>
          <dd>{credits}</dd>
        </div>
        <div title={`${[...textNow].length} ${pick('Zeichen', 'characters')}`}>
          <dt>{pick('Wörter', 'Words')}</dt>
          <dd>{wordCount(textNow)}</dd>
        </div>
      </dl>
      {slices.length > 0 && sliceTotal > 0 && (
        <div className="typing-insights-stages" aria-label={pick('Zeit je Stufe', 'Time per stage')}>
          <div className="typing-stage-bar">
            {slices.map((s, i) => (
              <span key={i} style={{ flexGrow: s.ms }} title={`${s.name} · ${duration(s.ms)}${s.model !== '' ? ` · ${s.model}` : ''}`} />
            ))}
          </div>
          <ul className="typing-stage-legend">
            {slices.map((s, i) => (
              <li key={i}>{`${s.name} ${duration(s.ms)}`}</li>
            ))}
          </ul>
        </div>
      )}
      <ul className="typing-insights-facts">
        {facts !== null && (
          <li>
            {pick('Anbieterlauf', 'Provider run')}: {[facts.providerName ?? facts.preset, facts.model, facts.wire].filter((x) => x !== undefined).join(' · ')}
            {' · '}
            {facts.cleaned ? pick('Antwort bereinigt', 'answer cleaned') : pick('Antwort nicht aufgezeichnet', 'answer not recorded')}
            {facts.truncated && pick(', gekürzt', ', truncated')}
          </li>
        )}
        {facts !== null && (
          <li className={facts.spellingsSent ? '' : 'is-warning'}>
            {pick('Gesendete Felder', 'Sent fields')}: {pick('Anweisungen', 'Instructions')}:{' '}
            {facts.instructionsSent ? pick('gesendet', 'sent') : pick('nicht gesendet', 'not sent')} · {pick('Bevorzugte Schreibweisen', 'Preferred spellings')}
            : {facts.spellingsSent ? pick('gesendet', 'sent') : pick('nicht gesendet', 'not sent')}
          </li>
        )}
        {cut > 0 && raw > 0 && (
          <li data-fact="pause-cut">
            {pick('Pausenschnitt', 'Pause cut')}: {duration(cut)}
            {pick(' entfernt, ', ' removed, ')}
            {Math.round((cut / raw) * 100)}
            {pick(' % der Aufnahme', '% of the recording')}
          </li>
        )}
        <li>
          {pick('Ton', 'Audio')}: {size(audioSize)} · {`${Math.round(sampleRate / 1000)} kHz`}
          {str(d['source_file']) !== '' && ` · ${str(d['source_file'])}`}
        </li>
        <li className={insert === 'failed' ? 'is-danger' : insert === 'clipboard_only' ? 'is-warning' : ''} data-fact="insertion">
          {pick('Einfügen', 'Insertion')}: {pick(...(INSERTION[insert] as [string, string]))}
          {str(d['target_app']) !== '' && ` · ${str(d['target_app'])}`}
        </li>
        {textNow.trim() !== original.trim() ? (
          <li data-fact="edited">
            {pick('Danach geändert', 'Edited afterwards')}: {change.before} → {change.after}
          </li>
        ) : (
          <li>
            {pick('Korrektur', 'Correction')}: {pick('Text seit der Erkennung unverändert', 'Text unchanged since recognition')}
          </li>
        )}
        <li>
          {pick('Erkannt', 'Recognized')}: {recognisedAt(str(d['created_at']), locale)} · {str(d['id'])}
        </li>
      </ul>
      {asr.length >= 2 && (
        <div className="typing-insights-models">
          {asr.map((s, i) => (
            <div key={i}>
              <h4>
                {str(s.name) !== '' ? str(s.name) : `${pick('Modell ', 'Model ')}${i + 1}`} · {duration(num(s.ms))}
              </h4>
              <p>{s.text}</p>
              {str(s.error) !== '' && <p className="is-warning">⚠️ {s.error}</p>}
            </div>
          ))}
        </div>
      )}
    </section>
  );
}
