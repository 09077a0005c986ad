// The help section's links: the addresses handed to the core and the notices of a failed open.
import { describe, expect, it } from 'vitest';
import { setLocale } from '../../i18n/locale';
import type { Notice } from '../../notices/store';
import { LEGAL_DOCUMENTS, openLegalDocument, openSupport, reportAiContentUrl, supportUrl } from './helpLinks';

function links(fails: boolean) {
  const opened: string[] = [];
  const notices: Notice[] = [];
  const deps = {
    openExternalUrl: async (url: string) => {
      opened.push(url);
      if (fails) throw 'The link could not be opened: no opener';
    },
    notify: (n: Notice) => notices.push(n),
  };
  return { deps, opened, notices };
}

describe('help links', () => {
  it('open the support address, the report mail with its subject, and each document in the interface language', async () => {
    const l = links(false);
    await openSupport(l.deps, supportUrl());
    await openSupport(l.deps, reportAiContentUrl());
    for (const [, page] of LEGAL_DOCUMENTS) await openLegalDocument(l.deps, page, 'de');
    await openLegalDocument(l.deps, 'imprint', 'en');
    expect(l.opened).toEqual([
      'mailto:support@orvi-daruza.de',
      'mailto:support@orvi-daruza.de?subject=Orvi%20Daruza%3A%20Report%20AI%20content%20%2F%20KI-Inhalt%20melden',
      'https://orvi-daruza.de/de/agb.html',
      'https://orvi-daruza.de/de/datenschutz.html',
      'https://orvi-daruza.de/de/impressum.html',
      'https://orvi-daruza.de/de/widerruf.html',
      'https://orvi-daruza.de/de/lizenzen.html',
      'https://orvi-daruza.de/en/imprint.html',
    ]);
    expect(new URL(reportAiContentUrl()).searchParams.get('subject')).toBe('Orvi Daruza: Report AI content / KI-Inhalt melden');
    expect(l.notices).toEqual([]);
  });

  it('a support contact that cannot be opened shows supportOpenFailed; a document names its address', async () => {
    setLocale('de');
    const l = links(true);
    await openSupport(l.deps, reportAiContentUrl());
    await openLegalDocument(l.deps, 'terms', 'de');
    expect(l.notices.map((n) => [n.key, n.kind, n.text])).toEqual([
      ['support-open-failed', 'error', 'Der Support-Kontakt konnte nicht geöffnet werden. Schreib an support@orvi-daruza.de.'],
      ['legal-open-failed', 'error', 'Link konnte nicht geöffnet werden: https://orvi-daruza.de/de/agb.html'],
    ]);
    setLocale('en');
  });
});
