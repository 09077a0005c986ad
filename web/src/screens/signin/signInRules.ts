// The sign-in form's rules: the e-mail cool-down and the vendor's legal pages (also opened from
// the settings' help section).

export const LINK_COOLDOWN_S = 60;
export const WEBSITE_BASE = 'https://orvi-daruza.de/';

export interface Cooldown {
  email: string;
  until: number;
}

const sameAddress = (a: string, b: string): boolean => a.trim().toLowerCase() === b.trim().toLowerCase();

/** Seconds left (rounded up) of a cool-down set for this address; 0 for any other address. */
export function cooldownSeconds(cooldown: Cooldown | null, email: string, now: number): number {
  if (cooldown === null || !sameAddress(cooldown.email, email)) return 0;
  return Math.max(0, Math.ceil((cooldown.until - now) / 1000));
}

export type LegalPage = 'terms' | 'privacy' | 'imprint' | 'withdrawal' | 'licenses';

/** The page names of the vendor's legal documents, German and English. */
const LEGAL_PAGE_NAMES: Readonly<Record<LegalPage, { de: string; en: string }>> = {
  terms: { de: 'agb', en: 'terms' },
  privacy: { de: 'datenschutz', en: 'privacy' },
  imprint: { de: 'impressum', en: 'imprint' },
  withdrawal: { de: 'widerruf', en: 'withdrawal' },
  licenses: { de: 'lizenzen', en: 'licenses' },
};

/** The address of a legal page in the interface language. */
export function legalUrl(page: LegalPage, language: 'de' | 'en', base = WEBSITE_BASE): string {
  const root = base.replace(/\/+$/, '');
  const lang = language === 'de' ? 'de' : 'en';
  return `${root}/${lang}/${LEGAL_PAGE_NAMES[page][lang]}.html`;
}
