// Settings › Dictionary: the terms (add, search, edit, remove, retired ones restored), the
// learning pipeline's suggestions (accept, correct, dismiss), the learning switches and the
// rejected terms. Every change goes through a dictionary command and is followed by a reload;
// reloads are numbered so that only the newest one's answers are applied.

import { Suspense, lazy, useEffect, useRef, useState, type KeyboardEvent } from 'react';
import { operations, type DictCandidate, type DictTermEntry } from '../../../bridge';
import { unsubscriber } from '../../../bridge/subscription';
import { splitTerms, toSuggestion, visibleTerms, editStep, SEARCH_THRESHOLD, type DictSuggestion, type PageTerm } from '../../../dictionary/dictionaryPage';
import { text } from '../../../i18n/locale';
import { notify } from '../../../notices/store';
import { Card, Toggle } from '../controls';
import { group, sayer, withValue, type PageProps } from '../pageProps';

// The learning lab is loaded on demand, only while the lab is switched on.
const DictionaryLab = lazy(() => import('../dictionary/DictionaryLab').then((m) => ({ default: m.DictionaryLab })));

function changeFailed() {
  notify({ key: 'dictionary-change-failed', kind: 'error', text: text('dictionarySaveFailed') });
}

export function DictionaryPage({ settings, update, lang }: PageProps) {
  const say = sayer(lang);
  const ops = operations();
  const [active, setActive] = useState<PageTerm[]>([]);
  const [retired, setRetired] = useState<PageTerm[]>([]);
  const [suggestions, setSuggestions] = useState<DictSuggestion[]>([]);
  const [rejected, setRejected] = useState<string[]>([]);
  const [input, setInput] = useState('');
  const [editing, setEditing] = useState<{ key: string; text: string } | null>(null);
  const [retiredOpen, setRetiredOpen] = useState(false);
  const [readWarning, setReadWarning] = useState(false);
  const open = useRef(true);
  const counter = useRef(0);

  const reload = async () => {
    if (!open.current) return;
    const number = ++counter.current;
    const [terms, proposals, rejectedKeys] = await Promise.allSettled([ops.dictListTerms(true), ops.dictListProposals(), ops.dictListRejected()]);
    if (!open.current || number !== counter.current) return;
    if (rejectedKeys.status === 'fulfilled') setRejected(rejectedKeys.value);
    if (terms.status === 'fulfilled') {
      const split = splitTerms(terms.value as DictTermEntry[]);
      setActive(split.active);
      setRetired(split.retired);
    }
    if (proposals.status === 'fulfilled') setSuggestions((proposals.value as DictCandidate[]).map(toSuggestion));
    setReadWarning([terms, proposals, rejectedKeys].some((r) => r.status === 'rejected'));
  };

  useEffect(() => {
    open.current = true;
    const unlisten = unsubscriber(ops.onDictionaryChanged(() => void reload()));
    void reload();
    return () => {
      open.current = false;
      counter.current += 1;
      unlisten();
    };
  // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  /** Runs a change, then reloads; a failure shows the notice and keeps the page as it is. */
  const change = async (work: () => Promise<unknown>): Promise<boolean> => {
    try {
      await work();
    } catch {
      changeFailed();
      return false;
    }
    await reload();
    return true;
  };

  const add = async () => {
    const term = input.trim();
    if (term === '') return;
    if (await change(() => ops.dictAddTerm(term, 'manual'))) setInput('');
  };

  const finishEdit = (t: PageTerm, typed: string) => {
    setEditing(null);
    const step = editStep(t.term, typed);
    if (step.kind === 'remove') void change(() => ops.dictRemoveTerm(t.termKey));
    // The old term goes in the same transaction as the new one is stored.
    if (step.kind === 'replace') void change(() => ops.dictAddTerm(step.text, 'manual', t.termKey));
  };

  const search = active.length >= SEARCH_THRESHOLD;
  const shown = visibleTerms(active, input);
  const d = group(settings, 'dictionary');
  const learning = d['learningEnabled'] === true;
  const setSwitch = (key: string, value: boolean) => update(withValue(settings, 'dictionary', key, value), 'Dictionary');

  return (
    <>
      <Card title={say('Vocabulary', 'Wörterbuch')}>
        {readWarning && (
          <p className="dictionary-read-warning" role="alert">
            {say('The dictionary could not be read. The displayed entries may be outdated.', 'Das Wörterbuch konnte nicht gelesen werden. Die angezeigten Einträge können veraltet sein.')}
          </p>
        )}
        <div className="dictionary-add-row">
          <input
            className="dictionary-add-input"
            value={input}
            aria-label={say('Add term', 'Begriff hinzufügen')}
            placeholder={search ? say('Search or add a term…', 'Suchen oder Begriff hinzufügen…') : say('Enter a word or phrase…', 'Wort oder Wortgruppe eingeben…')}
            onChange={(e) => setInput(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === 'Enter') {
                e.preventDefault();
                void add();
              }
            }}
          />
          <button type="button" className="st-button" onClick={() => void add()}>
            {say('Add', 'Hinzufügen')}
          </button>
        </div>
        {active.length === 0 ? (
          <p className="dictionary-empty">{say('Add names and technical terms to help Orvi recognize them.', 'Trage Namen und Fachbegriffe ein, damit Orvi sie besser erkennt.')}</p>
        ) : shown.length === 0 ? (
          <p className="dictionary-empty">{say(`No term matches “${input.trim()}”. Press Enter to add it.`, `Kein Begriff passt auf „${input.trim()}“. Enter fügt ihn hinzu.`)}</p>
        ) : (
          <ul className="dictionary-pill-list" role="list" aria-label={say('Dictionary terms', 'Wörterbuch-Begriffe')}>
            {shown.map((t) => (
              <li key={t.termKey} className="dictionary-pill" role="listitem" data-accepted={t.origin === 'suggested' ? 'true' : undefined} data-term-key={t.termKey}>
                {editing?.key === t.termKey ? (
                  <TermEditor term={t} label={say(`Edit term ${t.term}`, `Begriff ${t.term} bearbeiten`)} onDone={(typed) => finishEdit(t, typed)} onCancel={() => setEditing(null)} />
                ) : (
                  <>
                    <span
                      className="dictionary-pill-text"
                      title={t.origin === 'learned' ? say('Automatically learned · double-click to edit', 'Automatisch gelernt · Doppelklick zum Bearbeiten') : say('Confirmed · double-click to edit', 'Bestätigt · Doppelklick zum Bearbeiten')}
                      onDoubleClick={() => setEditing({ key: t.termKey, text: t.term })}
                    >
                      {t.term}
                    </span>
                    <button
                      type="button"
                      className="dictionary-pill-remove"
                      aria-label={say(`Remove ${t.term}`, `${t.term} entfernen`)}
                      onClick={(e) => {
                        e.stopPropagation();
                        if (active.some((a) => a.termKey === t.termKey)) void change(() => ops.dictRemoveTerm(t.termKey));
                      }}
                    >
                      ×
                    </button>
                  </>
                )}
              </li>
            ))}
          </ul>
        )}
        {retired.length > 0 && (
          <div className="dictionary-retired">
            <button type="button" className="dictionary-retired-toggle" aria-expanded={retiredOpen} onClick={() => setRetiredOpen((o) => !o)}>
              <span aria-hidden="true">{retiredOpen ? '▾' : '▸'}</span> {say(`Retired (${retired.length})`, `Stillgelegt (${retired.length})`)}
            </button>
            {retiredOpen && (
              <ul className="dictionary-pill-list is-retired" role="list" aria-label={say('Retired terms', 'Stillgelegte Begriffe')}>
                {retired.map((t) => (
                  <li key={t.termKey} className="dictionary-pill" role="listitem">
                    <span className="dictionary-pill-text">{t.term}</span>
                    <button type="button" className="dictionary-pill-action" title={say('Restore', 'Zurückholen')} aria-label={say(`Restore ${t.term}`, `${t.term} zurückholen`)} onClick={() => void change(() => ops.dictRestoreTerm(t.termKey))}>
                      ↺
                    </button>
                  </li>
                ))}
              </ul>
            )}
          </div>
        )}
      </Card>
      <Card title={say('Suggestions', 'Vorschläge')}>
        {suggestions.length === 0 ? (
          <p className="dictionary-empty">{say('No suggestions right now.', 'Aktuell keine Vorschläge.')}</p>
        ) : (
          <ul className="dictionary-pill-list" role="list" aria-label={say('Suggestions', 'Vorschläge')}>
            {suggestions.map((s) => (
              <SuggestionPill
                key={s.id}
                suggestion={s}
                say={say}
                onAccept={(finalTerm) => void change(() => ops.dictAccept(s.id, finalTerm))}
                onDismiss={() => void change(() => ops.dictReject(s.id))}
              />
            ))}
          </ul>
        )}
      </Card>
      <Card title={say('Automatic dictionary', 'Automatisches Wörterbuch')}>
        <Toggle
          label={say('Learn words automatically', 'Wörter automatisch lernen')}
          checked={learning}
          onChange={(v) => setSwitch('learningEnabled', v)}
          note={<span className="dictionary-learning-hint">{say('Orvi uses AI to learn names and technical terms from your corrected texts so future dictations recognize them better.', 'Orvi lernt mithilfe von KI Namen und Fachbegriffe aus deinen korrigierten Texten, damit zukünftige Diktate sie besser erkennen.')}</span>}
        />
        {learning && (
          <Toggle
            label={say('Read corrections after inserting', 'Korrekturen nach dem Einfügen lesen')}
            checked={d['postReadEnabled'] === true}
            onChange={(v) => setSwitch('postReadEnabled', v)}
            note={
              <span className="dictionary-learning-hint">
                {say(
                  'After inserting a dictation, Orvi Daruza briefly reads what you change in that field. These corrections are evaluated with AI to suggest words for your dictionary. Optional; you can turn this off any time.',
                  'Nach dem Einfügen liest Orvi Daruza kurz mit, was du in diesem Feld änderst. Diese Korrekturen werden mit KI ausgewertet, um Wörter fürs Wörterbuch vorzuschlagen. Freiwillig und jederzeit abschaltbar.',
                )}
              </span>
            }
          />
        )}
      </Card>
      {rejected.length > 0 && (
        <Card title={say('Rejected', 'Abgelehnt')}>
          <ul className="dictionary-pill-list" role="list" aria-label={say('Rejected', 'Abgelehnt')}>
            {rejected.map((key) => (
              <li key={key} className="dictionary-pill" role="listitem">
                <span className="dictionary-pill-text">{key}</span>
                <button type="button" className="dictionary-pill-action" title={say('Allow suggestions again', 'Wieder vorschlagen lassen')} aria-label={say(`Restore ${key}`, `${key} wieder zulassen`)} onClick={() => void change(() => ops.dictRestoreRejected(key))}>
                  ↺
                </button>
              </li>
            ))}
          </ul>
        </Card>
      )}
      {group(settings, 'general')['showLab'] === true && (
        <Suspense fallback={null}>
          <DictionaryLab lang={lang} />
        </Suspense>
      )}
    </>
  );
}

function TermEditor({ term, label, onDone, onCancel }: { term: PageTerm; label: string; onDone: (typed: string) => void; onCancel: () => void }) {
  const [text, setText] = useState(term.term);
  const finished = useRef(false);
  const finish = (typed: string) => {
    if (finished.current) return;
    finished.current = true;
    onDone(typed);
  };
  const keys = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key === 'Enter') {
      e.preventDefault();
      finish(text);
    } else if (e.key === 'Escape') {
      e.preventDefault();
      finished.current = true;
      onCancel();
    }
  };
  return <input className="dictionary-pill-input" autoFocus aria-label={label} value={text} onChange={(e) => setText(e.target.value)} onKeyDown={keys} onBlur={() => finish(text)} />;
}

function SuggestionPill({ suggestion: s, say, onAccept, onDismiss }: { suggestion: DictSuggestion; say: (en: string, de: string) => string; onAccept: (finalTerm: string) => void; onDismiss: () => void }) {
  const [edit, setEdit] = useState(!s.proven);
  const [text, setText] = useState(s.term);
  const field = useRef<HTMLInputElement>(null);
  useEffect(() => {
    if (edit) {
      field.current?.focus();
      field.current?.select();
    }
  }, [edit]);
  const commit = () => {
    const finalTerm = text.trim();
    if (finalTerm === '') onDismiss();
    else onAccept(finalTerm);
  };
  const tooltip =
    s.reason ??
    (s.occurrences >= 2
      ? say(`“${s.term}” was spelled differently ${s.occurrences} times. Double-click to edit.`, `„${s.term}“ wurde ${s.occurrences}-mal anders geschrieben. Doppelklick zum Bearbeiten.`)
      : say(`“${s.term}” was spelled differently. Double-click to edit.`, `„${s.term}“ wurde anders geschrieben. Doppelklick zum Bearbeiten.`));
  // The buttons keep the focus in the input, so a click on the tick commits the typed text.
  const keepFocus = (e: { preventDefault: () => void }) => e.preventDefault();
  return (
    <li className="dictionary-proposal-entry" role="listitem" data-suggestion={s.id}>
      <span className="dictionary-pill dictionary-proposal-pill" title={edit ? undefined : tooltip} onDoubleClick={() => setEdit(true)}>
        {edit ? (
          <input
            ref={field}
            className="dictionary-proposal-pill-input"
            aria-label={say(`Edit suggestion ${text}`, `Vorschlag ${text} bearbeiten`)}
            value={text}
            onChange={(e) => setText(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === 'Enter') {
                e.preventDefault();
                commit();
              } else if (e.key === 'Escape') {
                e.preventDefault();
                setText(s.term);
                if (s.proven) setEdit(false);
              }
            }}
            onBlur={() => {
              if (s.proven && text.trim() === s.term) setEdit(false);
            }}
          />
        ) : (
          <span className="dictionary-pill-text">{s.term}</span>
        )}
        <button type="button" className="dictionary-pill-action dictionary-pill-accept" aria-label={say('Add to dictionary', 'Aufnehmen')} onMouseDown={keepFocus} onClick={commit}>
          ✓
        </button>
        <button type="button" className="dictionary-pill-action dictionary-pill-decline" aria-label={say('Dismiss suggestion', 'Verwerfen')} onMouseDown={keepFocus} onClick={onDismiss}>
          ×
        </button>
      </span>
      {s.reason !== undefined && <p className="dictionary-proposal-reason">{s.reason}</p>}
    </li>
  );
}
