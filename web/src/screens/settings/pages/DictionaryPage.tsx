// Settings › Dictionary: the terms (add, search, edit, remove, retired ones restored), the
// learning pipeline's suggestions (accept, correct, dismiss), the learning switches and the
// rejected terms. Every change goes through a dictionary command and is followed by a reload;
// reloads are numbered so that only the newest one's answers are applied.

import { Suspense, lazy, useEffect, useRef, useState, type KeyboardEvent } from 'react';
import { operations, type DictCandidate, type DictTermEntry } from '../../../bridge';
import { unsubscriber } from '../../../bridge/subscription';
import { splitTerms, toSuggestion, visibleTerms, editStep, SEARCH_THRESHOLD, type DictSuggestion, type PageTerm } from '../../../dictionary/dictionaryPage';
import { fill, text, type Locale } from '../../../i18n/locale';
import { notify } from '../../../notices/store';
import { Card, Toggle } from '../controls';
import { group, withValue, type PageProps } from '../pageProps';

// The learning lab is loaded on demand, only while the lab is switched on.
const DictionaryLab = lazy(() => import('../dictionary/DictionaryLab').then((m) => ({ default: m.DictionaryLab })));

function changeFailed() {
  notify({ key: 'dictionary-change-failed', kind: 'error', text: text('dictionarySaveFailed') });
}

export function DictionaryPage({ settings, update, lang }: PageProps) {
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
      <Card title={text('settingsPageVocabulary', lang)}>
        {readWarning && (
          <p className="dictionary-read-warning" role="alert">
            {text('settingsPageTheDictionaryCouldNot', lang)}
          </p>
        )}
        <div className="dictionary-add-row">
          <input
            className="dictionary-add-input"
            value={input}
            aria-label={text('settingsPageAddTerm', lang)}
            placeholder={search ? text('settingsPageSearchOrAddA', lang) : text('settingsPageEnterAWordOr', lang)}
            onChange={(e) => setInput(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === 'Enter') {
                e.preventDefault();
                void add();
              }
            }}
          />
          <button type="button" className="st-button" onClick={() => void add()}>
            {text('settingsPageAdd', lang)}
          </button>
        </div>
        {active.length === 0 ? (
          <p className="dictionary-empty">{text('settingsPageAddNamesAndTechnical', lang)}</p>
        ) : shown.length === 0 ? (
          <p className="dictionary-empty">{fill(text('settingsPageNoTermMatches', lang), 'value', input.trim())}</p>
        ) : (
          <ul className="dictionary-pill-list" role="list" aria-label={text('settingsPageDictionaryTerms', lang)}>
            {shown.map((t) => (
              <li
                key={t.termKey}
                className="dictionary-pill"
                role="listitem"
                data-accepted={t.origin === 'suggested' ? 'true' : undefined}
                data-term-key={t.termKey}
              >
                {editing?.key === t.termKey ? (
                  <TermEditor
                    term={t}
                    label={fill(text('settingsPageEditTermNamed', lang), 'value', t.term)}
                    onDone={(typed) => finishEdit(t, typed)}
                    onCancel={() => setEditing(null)}
                  />
                ) : (
                  <>
                    <span
                      className="dictionary-pill-text"
                      title={
                        t.origin === 'learned' ? text('settingsPageAutomaticallyLearnedDoubleClick', lang) : text('settingsPageConfirmedDoubleClickTo', lang)
                      }
                      onDoubleClick={() => setEditing({ key: t.termKey, text: t.term })}
                    >
                      {t.term}
                    </span>
                    <button
                      type="button"
                      className="dictionary-pill-remove"
                      aria-label={fill(text('settingsPageRemoveNamed', lang), 'value', t.term)}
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
              <span aria-hidden="true">{retiredOpen ? '▾' : '▸'}</span> {fill(text('settingsPageRetiredCount', lang), 'value', retired.length)}
            </button>
            {retiredOpen && (
              <ul className="dictionary-pill-list is-retired" role="list" aria-label={text('settingsPageRetiredTerms', lang)}>
                {retired.map((t) => (
                  <li key={t.termKey} className="dictionary-pill" role="listitem">
                    <span className="dictionary-pill-text">{t.term}</span>
                    <button
                      type="button"
                      className="dictionary-pill-action"
                      title={text('settingsPageRestore', lang)}
                      aria-label={fill(text('settingsPageRestoreTerm', lang), 'value', t.term)}
                      onClick={() => void change(() => ops.dictRestoreTerm(t.termKey))}
                    >
                      ↺
                    </button>
                  </li>
                ))}
              </ul>
            )}
          </div>
        )}
      </Card>
      <Card title={text('settingsPageSuggestions', lang)}>
        {suggestions.length === 0 ? (
          <p className="dictionary-empty">{text('settingsPageNoSuggestionsRightNow', lang)}</p>
        ) : (
          <ul className="dictionary-pill-list" role="list" aria-label={text('settingsPageSuggestions', lang)}>
            {suggestions.map((s) => (
              <SuggestionPill
                key={s.id}
                suggestion={s}
                lang={lang}
                onAccept={(finalTerm) => void change(() => ops.dictAccept(s.id, finalTerm))}
                onDismiss={() => void change(() => ops.dictReject(s.id))}
              />
            ))}
          </ul>
        )}
      </Card>
      <Card title={text('settingsPageAutomaticDictionary', lang)}>
        <Toggle
          label={text('settingsPageLearnWordsAutomatically', lang)}
          checked={learning}
          onChange={(v) => setSwitch('learningEnabled', v)}
          note={<span className="dictionary-learning-hint">{text('settingsPageOrviUsesAITo', lang)}</span>}
        />
        {learning && (
          <Toggle
            label={text('settingsPageReadCorrectionsAfterInserting', lang)}
            checked={d['postReadEnabled'] === true}
            onChange={(v) => setSwitch('postReadEnabled', v)}
            note={<span className="dictionary-learning-hint">{text('settingsPageAfterInsertingADictation', lang)}</span>}
          />
        )}
      </Card>
      {rejected.length > 0 && (
        <Card title={text('settingsPageRejected', lang)}>
          <ul className="dictionary-pill-list" role="list" aria-label={text('settingsPageRejected', lang)}>
            {rejected.map((key) => (
              <li key={key} className="dictionary-pill" role="listitem">
                <span className="dictionary-pill-text">{key}</span>
                <button
                  type="button"
                  className="dictionary-pill-action"
                  title={text('settingsPageAllowSuggestionsAgain', lang)}
                  aria-label={fill(text('settingsPageAllowAgainNamed', lang), 'value', key)}
                  onClick={() => void change(() => ops.dictRestoreRejected(key))}
                >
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
  return (
    <input
      className="dictionary-pill-input"
      autoFocus
      aria-label={label}
      value={text}
      onChange={(e) => setText(e.target.value)}
      onKeyDown={keys}
      onBlur={() => finish(text)}
    />
  );
}

function SuggestionPill({
  suggestion: s,
  lang,
  onAccept,
  onDismiss,
}: {
  suggestion: DictSuggestion;
  lang: Locale;
  onAccept: (finalTerm: string) => void;
  onDismiss: () => void;
}) {
  const [edit, setEdit] = useState(!s.proven);
  const [draft, setDraft] = useState(s.term);
  const field = useRef<HTMLInputElement>(null);
  useEffect(() => {
    if (edit) {
      field.current?.focus();
      field.current?.select();
    }
  }, [edit]);
  const commit = () => {
    const finalTerm = draft.trim();
    if (finalTerm === '') onDismiss();
    else onAccept(finalTerm);
  };
  const tooltip =
    s.reason ??
    (s.occurrences >= 2
      ? fill(fill(text('settingsPageSpelledDifferentlyTimes', lang), 'count', s.occurrences), 'term', s.term)
      : fill(text('settingsPageSpelledDifferently', lang), 'value', s.term));
  // The buttons keep the focus in the input, so a click on the tick commits the typed text.
  const keepFocus = (e: { preventDefault: () => void }) => e.preventDefault();
  return (
    <li className="dictionary-proposal-entry" role="listitem" data-suggestion={s.id}>
      <span className="dictionary-pill dictionary-proposal-pill" title={edit ? undefined : tooltip} onDoubleClick={() => setEdit(true)}>
        {edit ? (
          <input
            ref={field}
            className="dictionary-proposal-pill-input"
            aria-label={fill(text('settingsPageEditSuggestionNamed', lang), 'value', draft)}
            value={draft}
            onChange={(e) => setDraft(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === 'Enter') {
                e.preventDefault();
                commit();
              } else if (e.key === 'Escape') {
                e.preventDefault();
                setDraft(s.term);
                if (s.proven) setEdit(false);
              }
            }}
            onBlur={() => {
              if (s.proven && draft.trim() === s.term) setEdit(false);
            }}
          />
        ) : (
          <span className="dictionary-pill-text">{s.term}</span>
        )}
        <button
          type="button"
          className="dictionary-pill-action dictionary-pill-accept"
          aria-label={text('settingsPageAddToDictionary', lang)}
          onMouseDown={keepFocus}
          onClick={commit}
        >
          ✓
        </button>
        <button
          type="button"
          className="dictionary-pill-action dictionary-pill-decline"
          aria-label={text('settingsPageDismissSuggestion', lang)}
          onMouseDown={keepFocus}
          onClick={onDismiss}
        >
          ×
        </button>
      </span>
      {s.reason !== undefined && <p className="dictionary-proposal-reason">{s.reason}</p>}
    </li>
  );
}
