// The dictionary learning lab at the end of Settings › Dictionary (while the lab is switched on):
// what learning has observed, collected, reviewed and decided, and buttons that ask the
// controller window for collections, reviews and overviews. Overview checks and continuations
// are carried out by the controller window on the lab's behalf.

import { useCallback, useEffect, useRef, useState } from 'react';
import { emitTo, listen, operations } from '../../../bridge';
import { unsubscribers } from '../../../bridge/subscription';
import { createLabClient } from '../../../dictionary/learning/labRequests';
import type { DictStateTimes } from '../../../dictionary/learning/records';
import { fill, text } from '../../../i18n/locale';
import { Card } from '../controls';
import {
  absoluteTime,
  candidateCards,
  changedWords,
  collectionSummary,
  continuationLines,
  currentPostRead,
  dictationOrigin,
  evidenceGroups,
  failedRunsLine,
  observationBadge,
  observedHeader,
  overviewCounters,
  overviewHeading,
  overviewProgressLine,
  postReadLabel,
  readJson,
  reasonLabel,
  relativeTime,
  resultKindLabel,
  reviewSummary,
  runningAction,
  signalLabel,
  thresholdLine,
  versionSourceLabel,
  warnings,
  type ContinuationPlan,
  type EvidenceGroup,
  type Lang,
  type LabCandidate,
  type ObservedItem,
  type PostReadStatus,
  type RunAction,
} from './labLogic';

interface Rejection {
  observed: string;
  suggested?: string | null;
  reason?: string | null;
  signal: string;
  termKey?: string;
  dictationId?: string;
}
interface RetriesReport {
  note?: string;
  failedRuns?: number;
  maxAttempts?: number;
  runs?: { runId: string; resultKind?: string; at?: string; canStart?: boolean; blockedReason?: string }[];
}
interface Loaded {
  candidates: LabCandidate[];
  rejections: Rejection[];
  times: DictStateTimes;
  observed: ObservedItem[];
}

const list = <T,>(v: unknown): T[] => (Array.isArray(v) ? (v as T[]) : []);
const messageOf = (e: unknown): string => (typeof e === 'string' ? e : e instanceof Error ? e.message : String((e as { message?: unknown })?.message ?? e));

let requestSeq = 0;
const askController = createLabClient(
  { listen: (event, handler) => listen(event, handler), emitTo: (label, event, payload) => emitTo(label, event, payload) },
  { setTimeout: (fn, ms) => setTimeout(fn, ms), clearTimeout: (h) => clearTimeout(h as ReturnType<typeof setTimeout>) },
  () => `lab-${Date.now()}-${++requestSeq}`,
);

function Ago({ at, now, lang }: { at: string | null | undefined; now: number; lang: Lang }) {
  const title = typeof at === 'string' && !Number.isNaN(Date.parse(at)) ? absoluteTime(at, lang) : undefined;
  return (
    <span className="lab-ago" {...(title === undefined ? {} : { title })}>
      {relativeTime(at, now, lang)}
    </span>
  );
}

export function DictionaryLab({ lang }: { lang: Lang }) {
  const ops = operations();
  const [data, setData] = useState<Loaded | null>(null);
  const [live, setLive] = useState<PostReadStatus | null>(null);
  const [started, setStarted] = useState<{ action: RunAction; at: number } | null>(null);
  const [check, setCheck] = useState<'continuation' | 'retries' | null>(null);
  const [plan, setPlan] = useState<ContinuationPlan | null>(null);
  const [retries, setRetries] = useState<RetriesReport | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [now, setNow] = useState(() => Date.now());
  const [opened, setOpened] = useState<Record<string, Record<string, unknown> | 'gone'>>({});
  const seq = useRef(0);
  const mounted = useRef(true);

  const load = useCallback(() => {
    const mine = ++seq.current;
    Promise.all([ops.dictListCandidates(null), ops.dictListRejections(100), ops.dictStateTimes(), ops.dictListObserved()]).then(
      ([candidates, rejections, times, observed]) => {
        if (!mounted.current || mine !== seq.current) return;
        setData({ candidates: list(candidates), rejections: list(rejections), times: (times ?? {}) as DictStateTimes, observed: list(observed) });
      },
      () => {
        // A failed load does not hide the failure of an action the user started.
        if (mounted.current && mine === seq.current) setError((shown) => shown ?? text('dictionaryLabLearningDataCouldNot', lang));
      },
    );
  }, [ops, lang]);

  useEffect(() => {
    mounted.current = true;
    const offs = [
      ops.onDictionaryChanged(() => load()),
      ops.onDictionaryPostreadStatus((payload) => {
        if (payload && typeof payload === 'object') setLive(payload);
      }),
    ];
    offs[1]!.catch((e: unknown) => setError(messageOf(e)));
    const unlisten = unsubscribers(offs);
    const timer = setInterval(() => setNow(Date.now()), 1000);
    return () => {
      mounted.current = false;
      clearInterval(timer);
      unlisten();
    };
  }, [ops, load]);

  const state = runningAction(data?.times ?? null, started);
  useEffect(() => {
    if (state.ended) setStarted(null);
  }, [state.ended]);
  const action = state.action;
  useEffect(() => load(), [load, action]);

  const start = (which: RunAction, force: boolean, history: boolean, overview: boolean) => {
    setStarted({ action: which, at: Date.now() });
    setError(null);
    ops.dictRequestPass(force, history, overview).catch((e: unknown) => {
      setStarted(null);
      setError(fill(text('dictionaryLabAnalysisCouldNotStart', lang), 'message', messageOf(e)));
    });
  };

  const runCheck = (which: 'continuation' | 'retries', runId?: string) => {
    setCheck(which);
    setError(null);
    askController(which, lang, runId).then(
      (value) => {
        if (!mounted.current) return;
        setCheck(null);
        if (which === 'continuation') setPlan((value ?? {}) as ContinuationPlan);
        else setRetries((value ?? {}) as RetriesReport);
      },
      () => {
        if (!mounted.current) return;
        setCheck(null);
        setError(which === 'continuation' ? text('dictionaryLabTheBatchCouldNot', lang) : text('dictionaryLabTheFailedRunsCould', lang));
      },
    );
  };

  const continueRun = (runId: string) => {
    setStarted({ action: 'overview', at: Date.now() });
    setError(null);
    setPlan(null);
    setRetries(null);
    askController('continue', lang, runId).then(
      (value) => {
        if ((value as { claimed?: boolean } | null)?.claimed === true) return;
        setStarted(null);
        if (mounted.current) setError(text('dictionaryLabNoValidSubsetNothing', lang));
      },
      () => {
        setStarted(null);
        if (mounted.current) setError(text('dictionaryLabTheContinuationCouldNot', lang));
      },
    );
  };

  const openGroup = (group: EvidenceGroup) => {
    if (opened[group.dictationId] !== undefined) {
      setOpened(({ [group.dictationId]: _closed, ...rest }) => rest);
      return;
    }
    ops.loadDictation(group.dictationId).then(
      (record) => setOpened((o) => ({ ...o, [group.dictationId]: record && typeof record === 'object' ? (record as Record<string, unknown>) : 'gone' })),
      () => setOpened((o) => ({ ...o, [group.dictationId]: 'gone' })),
    );
  };

  const times = data?.times ?? {};
  const running = action !== null;
  const lastOverview = times.lastOverview ?? null;
  const collection = readJson(times.lastCollection);
  const outcome = readJson(times.lastOutcome);
  const postRead = currentPostRead(live, times.lastPostReadStatus);
  const cards = candidateCards(data?.candidates ?? [], lang);
  const observed = data?.observed ?? [];
  const progress = overviewProgressLine(times.overviewProgress, lang);

  const runButton = (which: RunAction, label: string, tip: string, busy: string, force: boolean, history: boolean, overview: boolean) => (
    <button type="button" className="lab-button" data-action={which} disabled={running} title={tip} onClick={() => start(which, force, history, overview)}>
      {action === which ? busy : label}
    </button>
  );

  return (
    <Card title={text('dictionaryLabTitle', lang)} id="dictionary-lab">
      <div className="lab-buttons">
        {runButton(
          'daily',
          text('dictionaryLabAnalyze', lang),
          text('dictionaryLabCollectsTextChangesFrom', lang),
          text('dictionaryLabCollecting', lang),
          false,
          false,
          false,
        )}
        {runButton(
          'history',
          text('dictionaryLabHistory', lang),
          text('dictionaryLabAnalyzesAllStoredFinished', lang),
          text('dictionaryLabHistoryRunning', lang),
          false,
          true,
          false,
        )}
        {runButton(
          'force',
          text('dictionaryLabReviewNow', lang),
          text('dictionaryLabCollectsFinishedChangesAnd', lang),
          text('dictionaryLabReviewing', lang),
          true,
          false,
          false,
        )}
        {runButton(
          'overview',
          text('dictionaryLabWholeDictationReview', lang),
          text('dictionaryLabReviewsCompleteStoredDictations', lang),
          text('dictionaryLabReviewing', lang),
          false,
          false,
          true,
        )}
        {typeof lastOverview?.runId === 'string' && lastOverview.runId !== '' && (
          <button
            type="button"
            className="lab-button"
            data-action="continuation"
            disabled={running || check !== null}
            title={text('dictionaryLabChecksTheStoredBatch', lang)}
            onClick={() => runCheck('continuation', lastOverview.runId as string)}
          >
            {check === 'continuation' ? text('dictionaryLabChecking', lang) : text('dictionaryLabSearchThisBatchAgain', lang)}
          </button>
        )}
        <button
          type="button"
          className="lab-button"
          data-action="retries"
          disabled={running || check !== null}
          title={text('dictionaryLabListsFailedRunsWith', lang)}
          onClick={() => runCheck('retries')}
        >
          {check === 'retries' ? text('dictionaryLabChecking', lang) : text('dictionaryLabReviewFailedRunsAgain', lang)}
        </button>
      </div>
      {error !== null && (
        <p className="lab-error" role="alert">
          {error}
        </p>
      )}

      {plan !== null && (
        <div className="lab-report" data-report="continuation">
          <h4>{text('dictionaryLabSearchThisBatchAgain', lang)}</h4>
          {continuationLines(plan, lang).map((line, i) => (
            <p key={i}>{line}</p>
          ))}
          <button type="button" className="lab-button" disabled={plan.canStart !== true || running} onClick={() => plan.runId && continueRun(plan.runId)}>
            {text('dictionaryLabStartExactlyOneMore', lang)}
          </button>
        </div>
      )}
      {retries !== null && (
        <div className="lab-report" data-report="retries">
          <h4>{text('dictionaryLabReviewFailedRunsAgain', lang)}</h4>
          {retries.runs?.[0] && <p>{`${retries.runs[0].runId} · ${resultKindLabel(retries.runs[0].resultKind, lang)} · ${retries.runs[0].at ?? ''}`}</p>}
          {retries.note && <p>{retries.note}</p>}
          <p>{failedRunsLine(retries.failedRuns ?? 0, retries.maxAttempts ?? 3, lang)}</p>
          {(retries.runs ?? []).length === 0 ? (
            <p>{text('dictionaryLabNoFailedRunIs', lang)}</p>
          ) : (
            <ul>
              {(retries.runs ?? []).slice(0, 20).map((run) => (
                <li key={run.runId}>
                  {`${run.runId} · ${resultKindLabel(run.resultKind, lang)} · ${run.at ?? ''} `}
                  {run.canStart === true ? (
                    <button type="button" className="lab-button" disabled={running} onClick={() => continueRun(run.runId)}>
                      {text('dictionaryLabReviewAgain', lang)}
                    </button>
                  ) : (
                    <span>{run.blockedReason ?? ''}</span>
                  )}
                </li>
              ))}
            </ul>
          )}
        </div>
      )}

      <dl className="lab-facts">
        <dt>{text('dictionaryLabTextAnalysis', lang)}</dt>
        <dd data-fact="collection">
          {collectionSummary(times.lastCollection, lang)} ·{' '}
          <Ago at={(collection?.['at'] as string | undefined) ?? times.lastCollectedAt} now={now} lang={lang} />
        </dd>
        <dt>{text('dictionaryLabInputField', lang)}</dt>
        <dd data-fact="postread">
          {postReadLabel(postRead, lang)} · <Ago at={postRead?.at} now={now} lang={lang} />
        </dd>
        <dt>{text('dictionaryLabAIReview', lang)}</dt>
        <dd data-fact="review">
          {reviewSummary(times.lastOutcome, lang)} ·{' '}
          <Ago at={(outcome?.['at'] as string | undefined) ?? times.lastAttemptAt ?? times.lastPassAt} now={now} lang={lang} />
        </dd>
      </dl>

      <details className="lab-overview">
        <summary>{overviewHeading(lastOverview, lang)}</summary>
        <p>{text('dictionaryLabManualOnlySuggestionsAre', lang)}</p>
        {lastOverview && (
          <>
            <p>
              <Ago at={lastOverview.at} now={now} lang={lang} />
              {lastOverview.statusLabel ? ` · ${lastOverview.statusLabel}` : ''}
              {lastOverview.error ? ` · ${lastOverview.error}` : ''}
            </p>
            <p>{overviewCounters(lastOverview, lang)}</p>
            {Array.isArray(lastOverview.dictations) && lastOverview.dictations.length > 0 && <p>{lastOverview.dictations.map(String).join(', ')}</p>}
          </>
        )}
        {progress !== null && <p>{progress}</p>}
      </details>

      {data !== null && <p className="lab-thresholds">{thresholdLine(times, lang)}</p>}
      {warnings(times, running, lang).map((w) => (
        <p key={w} className="lab-warning">
          {w}
        </p>
      ))}

      {data !== null && <h4 className="lab-observed-header">{observedHeader(observed, lang)}</h4>}
      {data !== null && observed.length === 0 && cards.length === 0 && <p className="lab-empty">{text('dictionaryLabNoCandidatesObservedYet', lang)}</p>}
      <ul className="lab-cards" role="list">
        {observed.flatMap((item) =>
          (item.observations ?? []).map((o) => {
            const words = changedWords(o.before, o.after);
            const badge = observationBadge(item, lang);
            return (
              <li key={`${item.dictationId}/${o.id}`} className="lab-card" data-observation={o.id}>
                <details>
                  <summary>
                    <span className="lab-words">{`${words.before} → ${words.after}`}</span> <span className={`lab-badge is-${badge.style}`}>{badge.text}</span>{' '}
                    {signalLabel(o.source, lang)} · {item.title || text('dictionaryLabDictation', lang)} · <Ago at={item.pendingSince} now={now} lang={lang} />
                  </summary>
                  <p>{o.before}</p>
                  <p>{o.after}</p>
                  {o.instruction && <p>{o.instruction}</p>}
                  <p>{`${item.dictationId} · ${text('dictionaryLabRevision', lang)} ${item.revision} · ${o.id} · ${signalLabel(o.source, lang)}`}</p>
                </details>
              </li>
            );
          }),
        )}
        {cards.map((card, index) => {
          const candidate = (data?.candidates ?? []).find((c) => c.termKey === card.key) ?? (data?.candidates ?? [])[index];
          const groups = evidenceGroups(candidate?.hits ?? []);
          return (
            <li key={card.key} className="lab-card" data-candidate={card.key}>
              <p>
                <strong>{card.term}</strong>
                {card.variants.length > 0 && ` ← ${card.variants.join(', ')}`} <span className={`lab-badge is-${card.state}`}>{card.stateLabel}</span>
              </p>
              {card.target !== null && <p>{`${text('dictionaryLabTarget', lang)}: „${card.target}“ · ${card.originLabel}`}</p>}
              {card.observed !== null && <p>{card.observed}</p>}
              <p>{card.confirmations}</p>
              {card.checkedAt && (
                <p>
                  <Ago at={card.checkedAt} now={now} lang={lang} />
                </p>
              )}
              {card.signals !== '' && <p>{card.signals}</p>}
              {card.reason !== '' && <p>{card.reason}</p>}
              {groups.map((group) => {
                const shown = opened[group.dictationId];
                const gone = !group.exists || shown === 'gone';
                return (
                  <div key={group.dictationId} className="lab-evidence">
                    <p>
                      {gone ? `${group.title} · ${text('dictionaryLabDictationDeleted', lang)}` : group.title}
                      {!gone && (
                        <button type="button" className="lab-button" onClick={() => openGroup(group)}>
                          {text('dictionaryLabOpen', lang)}
                        </button>
                      )}
                    </p>
                    {gone && <p>{text('dictionaryLabTheDictationOfThis', lang)}</p>}
                    {!group.readable && <p>{text('dictionaryLabEvidenceCouldNotBe', lang)}</p>}
                    {group.items.map((item, i) => (
                      <div key={i}>
                        <p>
                          {fill(
                            fill(
                              fill(
                                fill(text('dictionaryLabObservedVersionRevisionVersion', lang), 'origin', versionSourceLabel(item.versionSource, lang)),
                                'revision',
                                item.revision,
                              ),
                              'version',
                              item.versionId,
                            ),
                            'variant',
                            item.variant,
                          )}
                        </p>
                        <blockquote>{item.quote.trim() === '' ? text('dictionaryLabTheStoredPassageIs', lang) : item.quote}</blockquote>
                      </div>
                    ))}
                    {shown !== undefined && shown !== 'gone' && <LoadedDictation record={shown} lang={lang} />}
                  </div>
                );
              })}
            </li>
          );
        })}
      </ul>

      {(data?.rejections ?? []).length > 0 && (
        <details className="lab-rejections">
          <summary>{fill(text('dictionaryLabChangesNotAdopted', lang), 'count', data!.rejections.length)}</summary>
          <p>{text('dictionaryLabTextChangesThatWere', lang)}</p>
          <ul>
            {data!.rejections.map((r, i) => (
              <li key={i}>
                {`„${r.observed}“`}
                {r.suggested && r.suggested !== r.observed ? ` → „${r.suggested}“` : ''} {reasonLabel(r.reason, lang)} · {signalLabel(r.signal, lang)}
              </li>
            ))}
          </ul>
        </details>
      )}
    </Card>
  );
}

function LoadedDictation({ record, lang }: { record: Record<string, unknown>; lang: Lang }) {
  const summary = record['summary'] && typeof record['summary'] === 'object' ? (record['summary'] as Record<string, unknown>) : {};
  const title =
    typeof summary['title'] === 'string' ? summary['title'] : typeof record['title'] === 'string' ? record['title'] : text('dictionaryLabDictation', lang);
  const original = typeof record['text_original'] === 'string' && record['text_original'] !== '' ? record['text_original'] : String(record['text'] ?? '');
  const current = String(record['text'] ?? '');
  const revision = record['work_revision'] ?? record['revision'];
  return (
    <div className="lab-dictation">
      <p>{`${title} · ${text('dictionaryLabRevision', lang)} ${revision ?? '–'} · ${dictationOrigin(record, lang)} · ${String(record['created_at'] ?? '')}`}</p>
      <p>{original}</p>
      {current !== original && <p>{current}</p>}
    </div>
  );
}
