// The roots' settings normalisation and the platform defaults taken from the capabilities.
import { describe, expect, it } from 'vitest';
import { platformDefaultsOf } from '../roots/useRootSettings';
import { normaliseSettings } from './defaults';

const platform = { showWindow: 'Super+5', primaryModifier: 'ctrl' };

describe('normaliseSettings', () => {
  it('lays a received document over the defaults group by group', () => {
    const s = normaliseSettings(
      {
        general: { theme: 'dark', language: 'fr' },
        byokSlots: { text: { provider: 'p', reasoning: 'extreme' } },
        models: { language: '  de ' },
        extra: 1,
      },
      platform,
    );
    expect(s.general['theme']).toBe('dark');
    expect(s.general['language']).toBe('en');
    expect(s.general['pillSize']).toBe(30);
    expect(s.byokSlots['text']).toEqual({ provider: 'p', reasoning: 'low' });
    expect(s.models['language']).toBe('de');
    expect(s.shortcuts.showWindow['accelerator']).toBe('Super+5');
    expect(s['extra']).toBe(1);
    expect(normaliseSettings('junk', platform).models['language']).toBe('auto');
  });

  it('keeps the defaults of a group that arrives as null or a list', () => {
    const s = normaliseSettings({ byokSlots: null, general: [1], models: 'x' }, platform);
    expect(s.byokSlots['text']).toEqual({ provider: '', model: '', reasoning: 'low' });
    expect(s.general['pillSize']).toBe(30);
    expect(s.models['language']).toBe('auto');
  });

  it('keeps a stored show-window shortcut over the platform default', () => {
    const s = normaliseSettings({ shortcuts: { showWindow: { accelerator: 'Alt+7' } } }, platform);
    expect([s.shortcuts.showWindow['accelerator'], s.shortcuts.showWindow['enabled']]).toEqual(['Alt+7', true]);
  });
});

describe('platformDefaultsOf', () => {
  it.each([
    [null, { showWindow: 'Alt+5', primaryModifier: 'ctrl' }],
    [{ primaryModifier: 'cmd' }, { showWindow: 'Alt+5', primaryModifier: 'ctrl' }],
    [{ defaultShortcuts: {}, primaryModifier: 'cmd' }, { showWindow: 'Alt+5', primaryModifier: 'cmd' }],
    [{ defaultShortcuts: { showWindow: 'Super+Space' } }, { showWindow: 'Super+Space', primaryModifier: 'ctrl' }],
  ])('%j', (caps, expected) => {
    expect(platformDefaultsOf(caps)).toEqual(expected);
  });
});
