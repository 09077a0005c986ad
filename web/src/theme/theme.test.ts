// Accent derivation against its contrast targets, the accent source and the theme attributes.
import { describe, expect, it } from 'vitest';
import { accentFor, applyTheme, deriveAccent, resolveTheme, type ThemeMode } from './theme';

const show = (t: ReturnType<typeof deriveAccent>) =>
  Object.fromEntries(Object.entries(t).map(([k, v]) => [k, v.join(' ')]));

describe('deriveAccent', () => {
  it.each<[string, ThemeMode, Record<string, string>]>([
    ['#008AFE', 'light', { accent: '0 138 254', onAccent: '17 18 20', hover: '30 152 255', press: '55 164 255', accentText: '0 110 203', focus: '0 132 244' }],
    ['#008AFE', 'dark', { accent: '61 166 255', onAccent: '17 18 20', hover: '92 180 255', press: '117 192 255', accentText: '61 166 255', focus: '61 166 255' }],
  ])('%s in the %s theme', (hex, mode, expected) => {
    expect(show(deriveAccent(hex, mode))).toEqual(expected);
  });

  it('darkens pure yellow until it stands out against the light background', () => {
    const t = show(deriveAccent('FFFF00', 'light'));
    expect([t['accent'], t['onAccent'], t['accentText'], t['focus']]).toEqual(['214 214 0', '17 18 20', '112 112 0', '133 133 0']);
  });

  it.each(['blue', '#12345', '', '#GGGGGG'])('treats the malformed accent %j as the default', (hex) => {
    for (const mode of ['light', 'dark'] as const) expect(deriveAccent(hex, mode)).toEqual(deriveAccent('#008AFE', mode));
  });

  it('reads 3- and 8-digit colours by their first six digits', () => {
    expect(deriveAccent('#f00', 'light')).toEqual(deriveAccent('#ff0000', 'light'));
    expect(deriveAccent('#ff000080', 'dark')).toEqual(deriveAccent('ff0000', 'dark'));
  });
});

describe('accent source and theme', () => {
  it.each<[unknown, unknown, string]>([
    ['system', ' #112233 ', '#112233'],
    ['system', 'nope', '#008AFE'],
    ['default', '#112233', '#008AFE'],
    [undefined, undefined, '#008AFE'],
  ])('accentFor(%j, %j)', (source, system, expected) => {
    expect(accentFor(source, system)).toBe(expected);
  });

  it('follows the system only for the setting "system"', () => {
    expect([resolveTheme('system', 'dark'), resolveTheme('light', 'dark'), resolveTheme('dark', 'light')]).toEqual([
      'dark',
      'light',
      'dark',
    ]);
  });
});

describe('applyTheme', () => {
  function fakeRoot() {
    const attrs = new Map<string, string>();
    const props = new Map<string, string>();
    const style = { fontSize: '', setProperty: (k: string, v: string) => void props.set(k, v) };
    const root = {
      setAttribute: (k: string, v: string) => void attrs.set(k, v),
      removeAttribute: (k: string) => void attrs.delete(k),
      style,
    } as unknown as HTMLElement;
    return { root, attrs, props, style };
  }

  it('resolves "system" from the system mode and writes attributes, scale and accent tokens', () => {
    const r = fakeRoot();
    const mode = applyTheme(r.root, { setting: 'system', systemMode: 'dark', accentHex: 'blue', highContrast: true, scale: 125 });
    expect(mode).toBe('dark');
    expect(Object.fromEntries(r.attrs)).toEqual({
      'data-theme': 'dark',
      'data-theme-setting': 'system',
      'data-scale': '125',
      'data-high-contrast': '1',
    });
    expect(r.style.fontSize).toBe('125%');
    expect(r.props.get('--vd-accent')).toBe('61 166 255');
    expect(r.props.get('--vd-focus')).toBe('61 166 255');
    applyTheme(r.root, { setting: 'light', systemMode: 'dark', accentHex: '#008AFE', highContrast: false, scale: 100 });
    expect([r.attrs.get('data-theme'), r.attrs.has('data-high-contrast'), r.props.get('--vd-on-accent')]).toEqual([
      'light',
      false,
      '17 18 20',
    ]);
  });
});
