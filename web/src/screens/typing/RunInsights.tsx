// The run insights panel of the opened card (with the Lab switched on).

import type { Locale } from '../../i18n/locale';
import { byokFacts, changedPart, duration, modelLabel, size, sourceOf, stagesOf, wordCount } from './insights';
import { text } from '../../i18n/locale';

const SOURCE_NAMES = {
  local: 'typingInsightsSourceLocal',
  byok: 'typingInsightsSourceByok',
  cloud: 'typingInsightsSourceCloud',
  mock: 'typingInsightsSourceMock',
} as const;

const INSERTION: Record<string, string> = {
  inserted: 'typingInsightsInserted',
  dispatched: 'typingInsightsDispatched',
  clipboard_only: 'typingInsightsClipboardOnly',
  failed: 'typingInsightsInsertFailed',
  none: 'typingInsightsNotInserted',
};

const num = (v: unknown): number => (typeof v === 'number' && Number.isFinite(v) ? v : 0);
const str = (v: unknown): string => (typeof v === 'string' ? v : '');

function recognisedAt(value: string, locale: Locale): string {
  if (value === '') return text('typingInsightsNotYet');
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
    ...(rest > 0 && timed.length > 0 ? [{ name: text('typingInsightsTransfer'), ms: rest, model: '' }] : []),
  ];
  const sliceTotal = slices.reduce((sum, s) => sum + s.ms, 0);
  const asr = stages.filter((s) => s.kind === 'asr' && typeof s.text === 'string' && s.text !== '').slice(0, 2);
  const insert = str(d['insert_result']) in INSERTION ? str(d['insert_result']) : 'none';
  const credits =
    source === 'byok'
      ? text('typingInsightsNone')
      : source === 'local'
        ? text('typingInsightsFree')
        : num(d['credits_used']).toLocaleString(locale === 'de' ? 'de-DE' : 'en-US', { minimumFractionDigits: 1, maximumFractionDigits: 1 });
  const creditsHint = source === 'byok' ? text('typingInsightsCreditsByok') : text('typingInsightsCreditsCharged');
  const change = changedPart(original, textNow);
  const sampleRate = num(d['audio_sample_rate']);

  return (
    <section className="typing-insights" aria-label={text('typingInsightsTranscriptionAnalysis')}>
      <div className="typing-insights-badges">
        <span className="typing-badge" data-source={source}>
          {text(SOURCE_NAMES[source])}
        </span>
        <span className="typing-badge" title={recipeId}>
          {modelLabel(source, recipeId, str(d['recipe_name']), stages)}
        </span>
        <span className="typing-badge">{language === '' || language === 'auto' ? text('typingInsightsAutoLanguage') : language.toUpperCase()}</span>
        {runCount > 1 && <span className="typing-badge">{`${runCount} ${text('typingInsightsRuns')}`}</span>}
        {str(d['error_code']) !== '' && <span className="typing-badge is-danger">{str(d['error_code'])}</span>}
      </div>
      <dl className="typing-insights-metrics">
        <div title={text('typingInsightsLatencyHint')}>
          <dt>{text('typingInsightsLatency')}</dt>
          <dd>{duration(total)}</dd>
        </div>
        <div title={text('typingInsightsRecordedHint')}>
          <dt>{text('typingInsightsRecorded')}</dt>
          <dd>{duration(raw)}</dd>
        </div>
        <div title={text('typingInsightsSentHint')}>
          <dt>{text('typingInsightsSentLength')}</dt>
          <dd>{duration(sent)}</dd>
        </div>
        <div title={text('typingInsightsCutHint')}>
          <dt>{text('typingInsightsCutOut')}</dt>
          <dd>{cut > 0 ? `−${duration(cut)}` : '—'}</dd>
        </div>
        <div title={creditsHint}>
          <dt>Credits</dt>
          <dd>{credits}</dd>
        </div>
        <div title={`${[...textNow].length} ${text('typingInsightsCharacters')}`}>
          <dt>{text('typingInsightsWords')}</dt>
          <dd>{wordCount(textNow)}</dd>
        </div>
      </dl>
      {slices.length > 0 && sliceTotal > 0 && (
        <div className="typing-insights-stages" aria-label={text('typingInsightsTimePerStage')}>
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
            {text('typingInsightsProviderRun')}: {[facts.providerName ?? facts.preset, facts.model, facts.wire].filter((x) => x !== undefined).join(' · ')}
            {' · '}
            {facts.cleaned ? text('typingInsightsAnswerCleaned') : text('typingInsightsAnswerNotRecorded')}
            {facts.truncated && text('typingInsightsTruncated')}
          </li>
        )}
        {facts !== null && (
          <li className={facts.spellingsSent ? '' : 'is-warning'}>
            {text('typingInsightsSentFields')}: {text('typingInsightsInstructions')}:{' '}
            {facts.instructionsSent ? text('typingInsightsFieldSent') : text('typingInsightsFieldNotSent')} · {text('typingInsightsPreferredSpellings')}:{' '}
            {facts.spellingsSent ? text('typingInsightsFieldSent') : text('typingInsightsFieldNotSent')}
          </li>
        )}
        {cut > 0 && raw > 0 && (
          <li data-fact="pause-cut">
            {text('typingInsightsPauseCut')}: {duration(cut)}
            {text('typingInsightsRemoved')}
            {Math.round((cut / raw) * 100)}
            {text('typingInsightsOfRecording')}
          </li>
        )}
        <li>
          {text('typingInsightsAudio')}: {size(audioSize)} · {`${Math.round(sampleRate / 1000)} kHz`}
          {str(d['source_file']) !== '' && ` · ${str(d['source_file'])}`}
        </li>
        <li className={insert === 'failed' ? 'is-danger' : insert === 'clipboard_only' ? 'is-warning' : ''} data-fact="insertion">
          {text('typingInsightsInsertion')}: {text(INSERTION[insert] as string)}
          {str(d['target_app']) !== '' && ` · ${str(d['target_app'])}`}
        </li>
        {textNow.trim() !== original.trim() ? (
          <li data-fact="edited">
            {text('typingInsightsEditedAfterwards')}: {change.before} → {change.after}
          </li>
        ) : (
          <li>
            {text('typingInsightsCorrection')}: {text('typingInsightsUnchanged')}
          </li>
        )}
        <li>
          {text('typingInsightsRecognized')}: {recognisedAt(str(d['created_at']), locale)} · {str(d['id'])}
        </li>
      </ul>
      {asr.length >= 2 && (
        <div className="typing-insights-models">
          {asr.map((s, i) => (
            <div key={i}>
              <h4>
                {str(s.name) !== '' ? str(s.name) : `${text('typingInsightsModel')}${i + 1}`} · {duration(num(s.ms))}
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
