import { describe, expect, it } from 'vitest';
import {
  candidateCards,
  changedWords,
  collectionSummary,
  currentPostRead,
  evidenceGroups,
  observedHeader,
  overviewProgressLine,
  postReadLabel,
  reasonLabel,
  relativeTime,
  reviewSummary,
  runningAction,
  type ObservedItem,
} from './labLogic';

const T0 = Date.parse('2026-05-01T10:00:00.000Z');
const iso = (offsetMs: number) => new Date(T0 + offsetMs).toISOString();

describe('running action', () => {
  it.each([
    ['an overview in the stored state', { lastOverview: { status: 'running' } }, null, 'overview'],
    ['a running outcome', { lastOutcome: '{"status":"running"}' }, null, 'force'],
    ['a running history collection', { lastCollection: '{"status":"running","allHistory":true}' }, null, 'history'],
    ['a started force whose collection found nothing to review', { lastCollection: JSON.stringify({ status: 'complete', reviewRequested: true, reviewSkipped: true, at: iso(5) }), lastCollectedAt: iso(5) }, 'force', null],
    ['a started force still waiting', { lastAttemptAt: iso(-5) }, 'force', 'force'],
    ['a started daily whose collection ended after it', { lastCollection: '{"status":"complete"}', lastCollectedAt: iso(1) }, 'daily', null],
    ['a started overview whose run ended after it', { lastOverview: { status: 'complete', at: iso(1) } }, 'overview', null],
    ['a started overview whose collection failed after it', { lastCollection: JSON.stringify({ status: 'failed', at: iso(1) }) }, 'overview', null],
  ] as const)('%s', (_name, times, started, expected) => {
    const result = runningAction(times, started === null ? null : { action: started, at: T0 });
    expect(result.action).toBe(expected);
  });

  it('treats unreadable stored JSON as absent', () => {
    expect(runningAction({ lastCollection: '{oops', lastOutcome: 'nope' }, null).action).toBeNull();
    expect(collectionSummary('{oops', 'de')).toBe('{oops');
  });
});

describe('changedWords', () => {
  it.each([
    ['Kestin, Dravey kommt', 'Kestin, Drawej kommt', 'Dravey', 'Drawej'],
    ['How to vesk Video', 'How to VESC Video', 'vesk', 'VESC'],
    ['ein Wort', 'ein Wort mehr', '∅', 'mehr'],
    ['same', 'same', '∅', '∅'],
  ])('%s → %s', (before, after, b, a) => {
    expect(changedWords(before, after)).toEqual({ before: b, after: a });
  });
});

describe('observed and candidate cards', () => {
  it('counts observations of exhausted work as resting', () => {
    const item = (exhausted: boolean, n: number): ObservedItem => ({
      dictationId: 'd',
      revision: 1,
      exhausted,
      observations: Array.from({ length: n }, (_, i) => ({ id: `o${i}`, source: 'inapp', before: 'a', after: 'b' })),
    });
    expect(observedHeader([item(false, 1), item(true, 2)], 'de')).toBe('1 Beobachtung wartet auf KI · 2 ruhen');
    expect(observedHeader([item(false, 3)], 'de')).toBe('3 Beobachtungen warten auf KI');
  });

  it('orders candidates, hides variants equal to the term in another case and labels the origin', () => {
    const cards = candidateCards(
      [
        { termKey: 'b', displayTerm: 'Beta', state: 'watching', correctionCount: 1, dictationCount: 1, variants: ['beta'] },
        { termKey: 'a', displayTerm: 'Drawey', targetTerm: ' Drawej ', targetSource: 'overview', targetOrigin: 'in_version', state: 'proposed', correctionCount: 2, dictationCount: 3, variants: [{ text: 'Dravey' }, { text: 'drawej' }], hits: [{ signal: 'overview', dictationId: 'd' }, { signal: 'inapp', dictationId: 'e' }, { signal: 'overview', dictationId: 'f' }] },
        { termKey: 'c', displayTerm: 'Gamma', state: 'watching', correctionCount: 4, dictationCount: 4, targetSource: 'review', targetOrigin: 'confirmed' },
      ],
      'de',
    );
    expect(cards.map((c) => c.key)).toEqual(['a', 'c', 'b']);
    expect(cards[0]).toMatchObject({ term: 'Drawej', variants: ['Dravey'], originLabel: 'Ziel in Textfassung vorhanden', observed: 'Drawey', signals: 'Gesamtschau · nur mit Bestätigung · Korrektur in der App' });
    expect(cards[0]!.confirmations).toBe('2 unabhängige Bestätigungen · 3 Diktate mit Beobachtung');
    expect(cards[1]!.originLabel).toBe('Herkunft nicht erfasst');
    expect(cards[2]!.variants).toEqual([]);
  });

  it('reads evidence given as one object or a list and marks unreadable groups', () => {
    const groups = evidenceGroups([
      { signal: 'overview', dictationId: 'd1', title: 'One', evidenceJson: JSON.stringify({ quote: 'Orvi Taiping', variant: 'Orvi Taiping', versionId: 'v1', revision: '2' }) },
      { signal: 'overview', dictationId: 'd2', title: 'Two', dictationExists: false, evidenceJson: JSON.stringify([{ variant: 'x' }, { quote: ' ', variant: 'y' }]) },
      { signal: 'overview', dictationId: 'd3', title: 'Three', evidenceJson: 'not json' },
      { signal: 'inapp', dictationId: 'd4', evidenceJson: '{}' },
    ]);
    expect(groups.map((g) => [g.dictationId, g.readable, g.exists, g.items.length])).toEqual([
      ['d1', true, true, 1],
      ['d2', true, false, 1],
      ['d3', false, true, 0],
    ]);
  });
});

describe('labels and summaries', () => {
  it.each([
    ['invalid_review: Spelling replacement is too large.', 'Ersetzung zu lang (> 3 Wörter)'],
    ['invalid_review: Something new.', 'Nicht belegbar: Something new.'],
    ['conflicting_spellings', 'Unterschiedliche Nutzerkorrekturen: bitte auswählen'],
    ['free text', 'free text'],
  ])('reason %s', (reason, label) => {
    expect(reasonLabel(reason, 'de')).toBe(label);
  });

  it('summarises the collection and the review', () => {
    expect(collectionSummary(null, 'de')).toBe('Noch keine Textauswertung');
    expect(collectionSummary(JSON.stringify({ reviewRequested: true, reviewSkipped: true }), 'de')).toBe('Keine neuen Textänderungen warten auf die KI-Prüfung.');
    expect(collectionSummary(JSON.stringify({ status: 'running', allHistory: true, queued: 5, dictations: 1, stored: 2, rejected: 1, skipped: 0 }), 'de')).toBe(
      'Gesamter Verlauf · Läuft… · 1/5 · 1 Text · 2 Textpaare gesammelt · 1 überschreiten Begrenzung',
    );
    expect(collectionSummary(JSON.stringify({ status: 'failed', error: 'boom' }), 'de')).toBe('Textauswertung fehlgeschlagen: boom');
    expect(reviewSummary(JSON.stringify({ status: 'complete', evaluated: 3, proposed: 1, learned: 0, filtered: 2, unverifiable: 0 }), 'de')).toBe('3 geprüft · 1 Vorschlag · 0 gelernt · 2 gefiltert');
    expect(reviewSummary(JSON.stringify({ status: 'failed', modelError: 'http_500' }), 'de')).toBe('Fehlgeschlagen: http_500');
  });

  it('shows the newer post-read status and labels it by reason, then status', () => {
    const stored = JSON.stringify({ status: 'recorded', at: iso(0) });
    expect(currentPostRead({ status: 'failed', at: iso(-1000) }, stored)?.status).toBe('recorded');
    expect(currentPostRead({ status: 'failed', at: iso(0) }, stored)?.status).toBe('failed');
    expect(postReadLabel({ status: 'failed', reason: 'password_field' }, 'de')).toBe('Passwortfelder werden nicht geändert');
    expect(postReadLabel({ status: 'failed', reason: 'odd' }, 'de')).toBe('Feldprüfung fehlgeschlagen (odd)');
    expect(postReadLabel({ status: 'weird', reason: 'odd' }, 'de')).toBe('weird: odd');
    expect(postReadLabel(null, 'de')).toBe('Noch kein Feldzugriff erfasst');
  });

  it('gives relative times in seconds and minutes, then the absolute time', () => {
    expect(relativeTime(iso(-59_000), T0, 'de')).toBe('vor 59 s');
    expect(relativeTime(iso(-61_000), T0, 'de')).toBe('vor 1 min 1 s');
    expect(relativeTime(iso(-3_600_000), T0, 'de')).not.toMatch(/^vor/);
    expect(relativeTime(null, T0, 'de')).toBe('Noch nicht');
  });

  it('closes the progress line with its caveat', () => {
    expect(overviewProgressLine([{ processed: 4, rulesVersion: null, limitReached: true }], 'de')).toBe(
      'Bisher untersucht: 4 Diktatrevisionen mit Regeln unbekannt (Dreierlimit erreicht). Einmal untersucht heißt nicht „alles gefunden", und ein nicht erreichtes Limit beweist ebenso wenig.',
    );
  });
});
