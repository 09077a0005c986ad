import { afterEach, describe, expect, it, vi } from 'vitest';
import { tokenFromFragment } from '../bridge/token';
import { fragmentWithPlace, loadedByReload, placeFromFragment } from './windowPlace';

describe('window place in the address fragment', () => {
  it.each([
    ['', null],
    ['#', null],
    ['#view=settings&page=Advanced', { settingsPage: 'Advanced', onboardingStep: null }],
    ['#view=settings', { settingsPage: 'General', onboardingStep: null }],
    ['#orvi-token=ab12&view=settings&page=Pill', { settingsPage: 'Pill', onboardingStep: null }],
    ['#view=typing&page=Advanced', null],
    ['#step=tour', { settingsPage: null, onboardingStep: 'tour' }],
    ['#view=settings&page=Account&step=login', { settingsPage: 'Account', onboardingStep: 'login' }],
    ['#step=finale', null],
  ])('%s holds %o', (hash, place) => {
    expect(placeFromFragment(hash)).toEqual(place);
  });

  it('comes back from what it writes, and a closed panel or a finished introduction leaves no trace', () => {
    const open = fragmentWithPlace('', { settingsPage: 'Shortcuts', onboardingStep: null });
    expect(placeFromFragment(open)).toEqual({ settingsPage: 'Shortcuts', onboardingStep: null });
    expect(fragmentWithPlace(open, { settingsPage: null, onboardingStep: null })).toBe('');
    expect(placeFromFragment(fragmentWithPlace(open, { settingsPage: 'Lab', onboardingStep: null }))).toEqual({ settingsPage: 'Lab', onboardingStep: null });
    const touring = fragmentWithPlace(open, { settingsPage: null, onboardingStep: 'tour' });
    expect(placeFromFragment(touring)).toEqual({ settingsPage: null, onboardingStep: 'tour' });
    expect(fragmentWithPlace(touring, { settingsPage: null, onboardingStep: null })).toBe('');
  });

  it('keeps the window token beside it', () => {
    const hash = fragmentWithPlace('#orvi-token=ab12', { settingsPage: 'Advanced', onboardingStep: 'practice' });
    expect(tokenFromFragment(hash).token).toBe('ab12');
    expect(placeFromFragment(tokenFromFragment(hash).rest)).toEqual({ settingsPage: 'Advanced', onboardingStep: 'practice' });
    expect(fragmentWithPlace(hash, { settingsPage: null, onboardingStep: null })).toBe('#orvi-token=ab12');
  });

  describe('a reload the user asked for', () => {
    afterEach(() => vi.unstubAllGlobals());
    it.each([
      ['reload', true],
      ['navigate', false],
    ])('a %s load counts as a reload: %s', (type, reload) => {
      vi.stubGlobal('performance', { getEntriesByType: () => [{ type }] });
      expect(loadedByReload()).toBe(reload);
    });
  });
});
