import { afterEach, describe, expect, it, vi } from 'vitest';
import { tokenFromFragment } from '../bridge/token';
import { fragmentWithPlace, loadedByReload, placeFromFragment } from './windowPlace';

describe('window place in the address fragment', () => {
  it.each([
    ['', null],
    ['#', null],
    ['#view=settings&page=Advanced', { settingsPage: 'Advanced' }],
    ['#view=settings', { settingsPage: 'General' }],
    ['#orvi-token=ab12&view=settings&page=Pill', { settingsPage: 'Pill' }],
    ['#view=typing&page=Advanced', null],
  ])('%s holds %o', (hash, place) => {
    expect(placeFromFragment(hash)).toEqual(place);
  });

  it('comes back from what it writes, and a closed panel leaves no trace', () => {
    const open = fragmentWithPlace('', { settingsPage: 'Shortcuts' });
    expect(placeFromFragment(open)).toEqual({ settingsPage: 'Shortcuts' });
    expect(fragmentWithPlace(open, { settingsPage: null })).toBe('');
    expect(placeFromFragment(fragmentWithPlace(open, { settingsPage: 'Lab' }))).toEqual({ settingsPage: 'Lab' });
  });

  it('keeps the window token beside it', () => {
    const hash = fragmentWithPlace('#orvi-token=ab12', { settingsPage: 'Advanced' });
    expect(tokenFromFragment(hash).token).toBe('ab12');
    expect(placeFromFragment(tokenFromFragment(hash).rest)).toEqual({ settingsPage: 'Advanced' });
    expect(fragmentWithPlace(hash, { settingsPage: null })).toBe('#orvi-token=ab12');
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
