import { describe, expect, it } from 'vitest';
import { cooldownSeconds, legalUrl } from './signInRules';

describe('cooldownSeconds', () => {
  const cooldown = { email: 'A@x.de', until: 60_000 };
  it.each([
    ['a@x.de ', 0, 60],
    [' A@X.DE', 500, 60],
    ['a@x.de', 59_001, 1],
    ['a@x.de', 60_000, 0],
    ['b@x.de', 0, 0],
  ])('%s at %d ms → %d s', (email, now, want) => expect(cooldownSeconds(cooldown, email, now)).toBe(want));
  it('is 0 without a cool-down', () => expect(cooldownSeconds(null, 'a@x.de', 0)).toBe(0));
});

describe('legalUrl', () => {
  it.each([
    ['terms', 'de', 'https://orvi-daruza.de/de/agb.html'],
    ['privacy', 'de', 'https://orvi-daruza.de/de/datenschutz.html'],
    ['terms', 'en', 'https://orvi-daruza.de/en/terms.html'],
    ['privacy', 'en', 'https://orvi-daruza.de/en/privacy.html'],
    ['imprint', 'de', 'https://orvi-daruza.de/de/impressum.html'],
    ['withdrawal', 'en', 'https://orvi-daruza.de/en/withdrawal.html'],
    ['licenses', 'de', 'https://orvi-daruza.de/de/lizenzen.html'],
  ] as const)('%s in %s', (page, language, want) => expect(legalUrl(page, language, 'https://orvi-daruza.de//')).toBe(want));
});
