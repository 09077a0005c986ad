import { beforeEach, describe, expect, it } from 'vitest';
import { setLocale } from '../i18n/locale';
import type { DictionaryPlan } from '../dictionary/noticePlan';
import { systemMessageOf, topBanner, type TopBannerFacts } from './topBanner';

const proven: DictionaryPlan = { id: 'kubernetes', term: 'Kubernetes', proven: true, occurrences: 3 };
const unproven: DictionaryPlan = { id: 'kestin', term: 'Kestin', proven: false, occurrences: 1, reason: 'only typed by hand' };
const quiet: TopBannerFacts = { readiness: 'ready', systemMessage: null, serviceState: 'ok', plan: null, dictationActive: false };

function render(over: Partial<TopBannerFacts>) {
  const calls: string[] = [];
  const banner = topBanner(
    { ...quiet, ...over },
    {
      openSettings: (section) => calls.push(`settings:${section}`),
      acceptPlan: (plan) => calls.push(`accept:${plan.id}`),
      declinePlan: (plan) => calls.push(`decline:${plan.id}`),
    },
  );
  banner?.primaryAction?.run();
  banner?.secondaryAction?.run();
  return { banner, calls };
}

describe('top banner', () => {
  beforeEach(() => setLocale('en'));

  // Every case also carries everything ranked below it, so each row checks the order too.
  const everything: Partial<TopBannerFacts> = { systemMessage: 'Maintenance tonight', serviceState: 'offline', plan: proven };
  it.each<[string, Partial<TopBannerFacts>, [string, string, string, string | undefined, string | undefined] | null, string[]]>([
    [
      'own provider incomplete',
      { ...everything, readiness: 'byok_incomplete' },
      ['readiness:byok_incomplete', 'warning', 'Your own provider is not fully set up yet.', 'Open settings', undefined],
      ['settings:Models'],
    ],
    [
      'no microphone',
      { ...everything, readiness: 'no_microphone' },
      ['readiness:no_microphone', 'warning', 'No microphone found.', 'Open settings', undefined],
      ['settings:Recording'],
    ],
    [
      'signed out',
      { ...everything, readiness: 'signed_out' },
      ['readiness:signed_out', 'info', 'Sign in to start dictating.', 'Sign in', undefined],
      ['settings:Account'],
    ],
    [
      'session still being read: no sign-in offered',
      { ...everything, readiness: 'session_reading' },
      ['readiness:session_reading', 'info', 'Reading your sign-in…', undefined, undefined],
      [],
    ],
    [
      'keyring locked or silent: no sign-in offered',
      { ...everything, readiness: 'keyring_unavailable' },
      [
        'readiness:keyring_unavailable',
        'warning',
        'Your saved sign-in details could not be read: they need the system keyring, which is currently locked or unreachable. Unlock it and Orvi Daruza picks them up by itself.',
        undefined,
        undefined,
      ],
      [],
    ],
    [
      'system message (demo readiness has no banner)',
      { ...everything, readiness: 'demo' },
      ['system', 'status', 'Maintenance tonight', undefined, undefined],
      [],
    ],
    ['service state', { ...everything, systemMessage: null }, ['service:offline', 'warning', 'offline', undefined, undefined], []],
    [
      'a failing service is no lost connection',
      { serviceState: 'service_down', plan: proven },
      ['service:service_down', 'warning', 'The Orvi service has a problem right now. Your dictations are kept.', undefined, undefined],
      [],
    ],
    [
      'proven dictionary plan',
      { plan: proven },
      ['dictionary:kubernetes', 'dictionary', 'Kubernetes', 'Add', 'No thanks'],
      ['accept:kubernetes', 'decline:kubernetes'],
    ],
    [
      'unproven dictionary plan',
      { plan: unproven },
      ['dictionary:kestin', 'dictionary', 'Custom term: Kestin?', 'Review', 'No thanks'],
      ['accept:kestin', 'decline:kestin'],
    ],
    ['a plan while a dictation runs', { plan: proven, dictationActive: true }, null, []],
    ['nothing to say', {}, null, []],
  ])('%s', (_name, over, want, calls) => {
    const shown = render(over);
    const b = shown.banner;
    expect(b && [b.key, b.kind, b.text, b.primaryAction?.label, b.secondaryAction?.label]).toEqual(want);
    expect(shown.calls).toEqual(calls);
  });

  it('a plan carries its term, and its reason as the detail only when it has one', () => {
    expect(render({ plan: unproven }).banner).toMatchObject({ term: 'Kestin', detail: 'only typed by hand' });
    expect(render({ plan: proven }).banner?.detail).toBeUndefined();
  });

  it('speaks German', () => {
    setLocale('de');
    expect(render({ readiness: 'signed_out' }).banner?.text).toBe('Melde dich an, um zu diktieren.');
    expect(render({ readiness: 'keyring_unavailable' }).banner?.text).toBe(
      'Deine gespeicherten Anmeldedaten konnten nicht gelesen werden: Sie brauchen den Schlüsselbund des Systems, der gerade gesperrt oder nicht erreichbar ist. Entsperre ihn, dann übernimmt Orvi Daruza sie von selbst.',
    );
    expect(render({ plan: unproven }).banner?.text).toBe('Eigener Begriff: Kestin?');
    expect(render({ serviceState: 'service_down' }).banner?.text).toBe('Der Orvi-Dienst hat gerade ein Problem. Deine Diktate bleiben erhalten.');
  });

  it('takes the catalogue message before the account message, skipping blank ones', () => {
    expect(systemMessageOf('Catalogue', 'Account')).toBe('Catalogue');
    expect(systemMessageOf('  ', 'Account')).toBe('Account');
    expect(systemMessageOf(null, undefined)).toBeNull();
  });
});
