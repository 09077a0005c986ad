// The settings' help and legal links: the vendor's support contact, the mail that reports AI
// content, and the vendor's legal documents in the interface language. Each opens outside the
// app through the core (`open_external_url`); a failure becomes a notice.

import { text } from '../../i18n/locale';
import type { Notice } from '../../notices/store';
import { legalUrl, type LegalPage } from '../signin/signInRules';

export const SUPPORT_ADDRESS = 'support@orvi-daruza.de';
export const REPORT_AI_SUBJECT = 'Orvi Daruza: Report AI content / KI-Inhalt melden';
export const SUPPORT_NOTICE_KEY = 'support-open-failed';
export const LEGAL_NOTICE_KEY = 'legal-open-failed';

const mail = (subject: string | null): string => `mailto:${SUPPORT_ADDRESS}${subject === null ? '' : `?subject=${encodeURIComponent(subject)}`}`;

export const supportUrl = (): string => mail(null);
export const reportAiContentUrl = (): string => mail(REPORT_AI_SUBJECT);

/** The document buttons in their order: text key and page. */
export const LEGAL_DOCUMENTS: readonly (readonly [string, LegalPage])[] = [
  ['legalTerms', 'terms'],
  ['legalPrivacy', 'privacy'],
  ['legalImprint', 'imprint'],
  ['legalWithdrawalPolicy', 'withdrawal'],
  ['legalLicenses', 'licenses'],
];

export interface LinkDeps {
  openExternalUrl(url: string): Promise<unknown>;
  notify(notice: Notice): void;
}

/** Opens the support contact or the report mail; a failure shows `supportOpenFailed`. */
export function openSupport(deps: LinkDeps, url: string): Promise<void> {
  return deps.openExternalUrl(url).then(
    () => undefined,
    () => deps.notify({ key: SUPPORT_NOTICE_KEY, kind: 'error', text: text('supportOpenFailed') }),
  );
}

/** Opens a legal document in the interface language; a failure names its address. */
export function openLegalDocument(deps: LinkDeps, page: LegalPage, language: 'de' | 'en'): Promise<void> {
  const url = legalUrl(page, language);
  return deps.openExternalUrl(url).then(
    () => undefined,
    () =>
      deps.notify({
        key: LEGAL_NOTICE_KEY,
        kind: 'error',
        text: `${text('legalLinkOpenFailed', language)} ${url}`,
      }),
  );
}
