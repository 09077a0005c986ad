// The dictionary learning lab at the end of Settings › Dictionary (while the lab is switched on):
// what learning has observed, collected, reviewed and decided, and buttons that ask the
// controller window for collections, reviews and overviews. Overview checks and continuations
// are carried out by the controller window on the lab's behalf.

import { useCallback, useEffect, useRef, useState } from 'react';
import { emitTo, listen, operations } from '../../../bridge';
import { unsubscribers } from '../../../bridge/subscription';
import { createLabClient } from '../../../dictionary/learning/labRequests';
import type { DictStateTimes } from '../../../dictionary/learning/records';
import { pick } from '../../../i18n/locale';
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
        if (mounted.current && mine === seq.current)
          setError((shown) => shown ?? pick('Lerndaten konnten nicht geladen werden.', 'Learning data could not be loaded.', lang));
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
      setError(pick(`Auswertung konnte nicht starten: ${messageOf(e)}`, `Analysis could not start: ${messageOf(e)}`, lang));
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
        setError(
          which === 'continuation'
            ? pick('Der Stapel konnte nicht gelesen werden.', 'The batch could not be read.', lang)
            : pick('Die fehlgeschlagenen Läufe konnten nicht gelesen werden.', 'The failed runs could not be read.', lang),
        );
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
        if (mounted.current) setError(pick('Keine gültige Teilmenge — es wurde nichts gesendet.', 'No valid subset — nothing was sent.', lang));
      },
      () => {
        setStarted(null);
        if (mounted.current) setError(pick('Die Fortsetzung konnte nicht starten.', 'The continuation could not start.', lang));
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

  const runButton = (which: RunAction, de: string, en: string, tip: string, busy: string, force: boolean, history: boolean, overview: boolean) => (
    <button type="button" className="lab-button" data-action={which} disabled={running} title={tip} onClick={() => start(which, force, history, overview)}>
      {action === which ? busy : pick(de, en, lang)}
    </button>
  );

  return (
    <Card title={pick('Labor: Wörterbuch-Lernen', 'Lab: Dictionary learning', lang)} id="dictionary-lab">
      <div className="lab-buttons">
        {runButton(
          'daily',
          'Auswerten',
          'Analyze',
          pick('Sammelt Textänderungen aus neuen Diktaten', 'Collects text changes from new dictations', lang),
          pick('Sammelt…', 'Collecting…', lang),
          false,
          false,
          false,
        )}
        {runButton(
          'history',
          'Verlauf neu',
          'History',
          pick(
            'Wertet alle gespeicherten abgeschlossenen Texte lokal erneut aus; unveränderte Prüfungen und Wörterbuchentscheidungen bleiben erhalten.',
            'Analyzes all stored finished texts again locally; unchanged reviews and dictionary decisions are kept.',
            lang,
          ),
          pick('Verlauf…', 'History…', lang),
          false,
          true,
          false,
        )}
        {runButton(
          'force',
          'Jetzt prüfen',
          'Review now',
          pick(
            'Sammelt abgeschlossene Änderungen und prüft einen begrenzten Stapel mit der KI.',
            'Collects finished changes and reviews a limited batch with the AI.',
            lang,
          ),
          pick('Prüft…', 'Reviewing…', lang),
          true,
          false,
          false,
        )}
        {runButton(
          'overview',
          'Gesamtschau',
          'Whole-dictation review',
          pick(
            'Prüft vollständige gespeicherte Diktate gemeinsam. Alle Vorschläge brauchen deine Bestätigung.',
            'Reviews complete stored dictations together. Every suggestion needs your approval.',
            lang,
          ),
          pick('Prüft…', 'Reviewing…', lang),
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
            title={pick('Prüft zuerst den gespeicherten Stapel; dieser Klick sendet nichts.', 'Checks the stored batch first; this click sends nothing.', lang)}
            onClick={() => runCheck('continuation', lastOverview.runId as string)}
          >
            {check === 'continuation' ? pick('Prüfe…', 'Checking…', lang) : pick('In diesem Stapel weiter suchen', 'Search this batch again', lang)}
          </button>
        )}
        <button
          type="button"
          className="lab-button"
          data-action="retries"
          disabled={running || check !== null}
          title={pick(
            'Listet fehlgeschlagene Läufe mit ihrem Restbudget; dieser Klick sendet nichts.',
            'Lists failed runs with their remaining budget; this click sends nothing.',
            lang,
          )}
          onClick={() => runCheck('retries')}
        >
          {check === 'retries' ? pick('Prüfe…', 'Checking…', lang) : pick('Fehlgeschlagene Läufe erneut prüfen', 'Review failed runs again', lang)}
        </button>
      </div>
      {error !== null && (
        <p className="lab-error" role="alert">
          {error}
        </p>
      )}

      {plan !== null && (
        <div className="lab-report" data-report="continuation">
          <h4>{pick('In diesem Stapel weiter suchen', 'Search this batch again', lang)}</h4>
          {continuationLines(plan, lang).map((line, i) => (
            <p key={i}>{line}</p>
          ))}
          <button type="button" className="lab-button" disabled={plan.canStart !== true || running} onClick={() => plan.runId && continueRun(plan.runId)}>
            {pick('Genau einen weiteren Lauf starten', 'Start exactly one more run', lang)}
          </button>
        </div>
      )}
      {retries !== null && (
        <div className="lab-report" data-report="retries">
          <h4>{pick('Fehlgeschlagene Läufe erneut prüfen', 'Review failed runs again', lang)}</h4>
          {retries.runs?.[0] && <p>{`${retries.runs[0].runId} · ${resultKindLabel(retries.runs[0].resultKind, lang)} · ${retries.runs[0].at ?? ''}`}</p>}
          {retries.note && <p>{retries.note}</p>}
          <p>{failedRunsLine(retries.failedRuns ?? 0, retries.maxAttempts ?? 3, lang)}</p>
          {(retries.runs ?? []).length === 0 ? (
            <p>{pick('Es ist kein fehlgeschlagener Lauf gespeichert.', 'No failed run is stored.', lang)}</p>
          ) : (
            <ul>
              {(retries.runs ?? []).slice(0, 20).map((run) => (
                <li key={run.runId}>
                  {`${run.runId} · ${resultKindLabel(run.resultKind, lang)} · ${run.at ?? ''} `}
                  {run.canStart === true ? (
                    <button type="button" className="lab-button" disabled={running} onClick={() => continueRun(run.runId)}>
                      {pick('Erneut prüfen', 'Review again', lang)}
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
        <dt>{pick('Textauswertung', 'Text analysis', lang)}</dt>
        <dd data-fact="collection">
          {collectionSummary(times.lastCollection, lang)} ·{' '}
          <Ago at={(collection?.['at'] as string | undefined) ?? times.lastCollectedAt} now={now} lang={lang} />
        </dd>
        <dt>{pick('Eingabefeld', 'Input field', lang)}</dt>
        <dd data-fact="postread">
          {postReadLabel(postRead, lang)} · <Ago at={postRead?.at} now={now} lang={lang} />
        </dd>
        <dt>{pick('KI-Prüfung', 'AI review', lang)}</dt>
        <dd data-fact="review">
          {reviewSummary(times.lastOutcome, lang)} ·{' '}
          <Ago at={(outcome?.['at'] as string | undefined) ?? times.lastAttemptAt ?? times.lastPassAt} now={now} lang={lang} />
        </dd>
      </dl>

      <details className="lab-overview">
        <summary>{overviewHeading(lastOverview, lang)}</summary>
        <p>{pick('Nur manuell. Vorschläge werden niemals automatisch gelernt.', 'Manual only. Suggestions are never learned automatically.', lang)}</p>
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
      {data !== null && observed.length === 0 && cards.length === 0 && (
        <p className="lab-empty">{pick('Noch keine Kandidaten beobachtet.', 'No candidates observed yet.', lang)}</p>
      )}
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
                    {signalLabel(o.source, lang)} · {item.title || pick('Diktat', 'Dictation', lang)} · <Ago at={item.pendingSince} now={now} lang={lang} />
                  </summary>
                  <p>{o.before}</p>
                  <p>{o.after}</p>
                  {o.instruction && <p>{o.instruction}</p>}
                  <p>{`${item.dictationId} · ${pick('Revision', 'Revision', lang)} ${item.revision} · ${o.id} · ${signalLabel(o.source, lang)}`}</p>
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
              {card.target !== null && <p>{`${pick('Ziel', 'Target', lang)}: „${card.target}“ · ${card.originLabel}`}</p>}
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
                      {gone ? `${group.title} · ${pick('Diktat gelöscht', 'Dictation deleted', lang)}` : group.title}
                      {!gone && (
                        <button type="button" className="lab-button" onClick={() => openGroup(group)}>
                          {pick('Öffnen', 'Open', lang)}
                        </button>
                      )}
                    </p>
                    {gone && (
                      <p>
                        {pick(
                          'Das Diktat dieses Belegs wurde gelöscht. Der Beleg bleibt lesbar; zu öffnen gibt es nichts mehr.',
                          'The dictation of this evidence was deleted. The evidence stays readable; there is nothing left to open.',
                          lang,
                        )}
                      </p>
                    )}
                    {!group.readable && <p>{pick('Belege konnten nicht gelesen werden.', 'Evidence could not be read.', lang)}</p>}
                    {group.items.map((item, i) => (
                      <div key={i}>
                        <p>
                          {pick(
                            `Beobachtet: ${item.variant} · Fassung: ${item.versionId} · Revision: ${item.revision} · Fassungsherkunft: ${versionSourceLabel(item.versionSource, lang)}`,
                            `Observed: ${item.variant} · Version: ${item.versionId} · Revision: ${item.revision} · Version origin: ${versionSourceLabel(item.versionSource, lang)}`,
                            lang,
                          )}
                        </p>
                        <blockquote>
                          {item.quote.trim() === '' ? pick('Die gespeicherte Stelle ist leer.', 'The stored passage is empty.', lang) : item.quote}
                        </blockquote>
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
          <summary>{pick(`Nicht übernommene Änderungen (${data!.rejections.length})`, `Changes not adopted (${data!.rejections.length})`, lang)}</summary>
          <p>
            {pick(
              'Textänderungen, die nicht als Wörterbucheintrag übernommen wurden (z. B. Satzänderungen oder uneindeutige Begriffe).',
              'Text changes that were not taken as dictionary entries (such as sentence edits or ambiguous terms).',
              lang,
            )}
          </p>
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
    typeof summary['title'] === 'string' ? summary['title'] : typeof record['title'] === 'string' ? record['title'] : pick('Diktat', 'Dictation', lang);
  const original = typeof record['text_original'] === 'string' && record['text_original'] !== '' ? record['text_original'] : String(record['text'] ?? '');
  const current = String(record['text'] ?? '');
  const revision = record['work_revision'] ?? record['revision'];
  return (
    <div className="lab-dictation">
      <p>{`${title} · ${pick('Revision', 'Revision', lang)} ${revision ?? '–'} · ${dictationOrigin(record, lang)} · ${String(record['created_at'] ?? '')}`}</p>
      <p>{original}</p>
      {current !== original && <p>{current}</p>}
    </div>
  );
}
