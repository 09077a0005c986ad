// Theme application: the resolved light or dark palette, the accent tokens derived from the
// user's or the system's accent until they meet their contrast targets, the interface scale (root
// font size) and the high-contrast flag, all written onto the document's root element.

export type ThemeMode = 'light' | 'dark';
export type ThemeSetting = ThemeMode | 'system';
type Rgb = readonly [number, number, number];

export const DEFAULT_ACCENT = '#008AFE';
const WHITE: Rgb = [255, 255, 255];
const NEAR_BLACK: Rgb = [17, 18, 20];

/** Reference colours of each palette: background, surface, second surface, foreground. */
const REFERENCE: Record<ThemeMode, { bg: Rgb; surface: Rgb; surface2: Rgb; fg: Rgb }> = {
  light: { bg: [255, 255, 255], surface: [243, 244, 246], surface2: [233, 235, 238], fg: [20, 21, 24] },
  dark: { bg: [17, 18, 20], surface: [26, 27, 30], surface2: [36, 38, 41], fg: [236, 237, 240] },
};

/** The first six hexadecimal digits of a 3-, 6- or 8-digit colour (optional "#"); else none. */
export function parseHex(hex: string): Rgb | null {
  const m = /^#?([0-9a-f]{3}|[0-9a-f]{6}|[0-9a-f]{8})$/i.exec(hex.trim());
  if (m === null) return null;
  let digits = m[1] as string;
  if (digits.length === 3) digits = [...digits].map((d) => d + d).join('');
  const n = Number.parseInt(digits.slice(0, 6), 16);
  return [(n >> 16) & 255, (n >> 8) & 255, n & 255];
}

function linear(channel: number): number {
  const c = channel / 255;
  return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
}
export function luminance([r, g, b]: Rgb): number {
  return 0.2126 * linear(r) + 0.7152 * linear(g) + 0.0722 * linear(b);
}
export function contrast(a: Rgb, b: Rgb): number {
  const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x) as [number, number];
  return (hi + 0.05) / (lo + 0.05);
}

function toHsl([r, g, b]: Rgb): [number, number, number] {
  const [rn, gn, bn] = [r / 255, g / 255, b / 255];
  const max = Math.max(rn, gn, bn);
  const min = Math.min(rn, gn, bn);
  const l = (max + min) / 2;
  if (max === min) return [0, 0, l];
  const d = max - min;
  const s = d / (1 - Math.abs(2 * l - 1));
  let h: number;
  if (max === rn) h = ((gn - bn) / d) % 6;
  else if (max === gn) h = (bn - rn) / d + 2;
  else h = (rn - gn) / d + 4;
  return [(h * 60 + 360) % 360, s, l];
}

function fromHsl(h: number, s: number, l: number): Rgb {
  const c = (1 - Math.abs(2 * l - 1)) * s;
  const x = c * (1 - Math.abs(((h / 60) % 2) - 1));
  const m = l - c / 2;
  const [r, g, b] =
    h < 60 ? [c, x, 0] : h < 120 ? [x, c, 0] : h < 180 ? [0, c, x] : h < 240 ? [0, x, c] : h < 300 ? [x, 0, c] : [c, 0, x];
  const ch = (v: number) => Math.min(255, Math.max(0, Math.round((v + m) * 255)));
  return [ch(r), ch(g), ch(b)];
}

/** Candidates from the start lightness in steps of 0.02 (up to 50 a direction), first one way. */
function search(h: number, s: number, l: number, mode: ThemeMode, accept: (c: Rgb) => boolean): Rgb | null {
  const directions = mode === 'dark' ? [1, -1] : [-1, 1];
  const start = fromHsl(h, s, l);
  if (accept(start)) return start;
  for (const dir of directions) {
    for (let step = 1; step <= 50; step++) {
      const lightness = Math.min(1, Math.max(0, l + dir * 0.02 * step));
      const candidate = fromHsl(h, s, lightness);
      if (accept(candidate)) return candidate;
      if (lightness === 0 || lightness === 1) break;
    }
  }
  return null;
}

export interface AccentTokens {
  accent: Rgb;
  onAccent: Rgb;
  hover: Rgb;
  press: Rgb;
  accentText: Rgb;
  focus: Rgb;
}

export function deriveAccent(hex: string, mode: ThemeMode): AccentTokens {
  const base = parseHex(hex) ?? (parseHex(DEFAULT_ACCENT) as Rgb);
  const ref = REFERENCE[mode];
  const [h, s, l0] = toHsl(base);
  const l = mode === 'dark' ? Math.max(l0, 0.62) : l0;

  const accent =
    search(h, s, l, mode, (c) => Math.max(contrast(WHITE, c), contrast(NEAR_BLACK, c)) >= 4.5 && contrast(c, ref.bg) >= 1.5) ??
    fromHsl(h, s, mode === 'light' ? 0.3 : 0.72);
  const onAccent = contrast(WHITE, accent) >= contrast(NEAR_BLACK, accent) ? WHITE : NEAR_BLACK;
  const [ah, as, al] = toHsl(accent);
  const shift = (by: number): Rgb => {
    const moved = fromHsl(ah, as, Math.min(1, Math.max(0, onAccent === WHITE ? al - by : al + by)));
    return contrast(moved, onAccent) < 4.5 ? accent : moved;
  };
  const accentText =
    search(h, s, l, mode, (c) => contrast(c, ref.bg) >= 4.5 && contrast(c, ref.surface) >= 4.5) ?? ref.fg;
  const focus =
    search(h, s, l, mode, (c) => [ref.bg, ref.surface, ref.surface2].every((r) => contrast(c, r) >= 3)) ?? ref.fg;
  return { accent, onAccent, hover: shift(0.06), press: shift(0.11), accentText, focus };
}

const channels = (c: Rgb): string => c.join(' ');

/** The system accent (trimmed) when the source is "system" and it is a valid colour; else the default. */
export function accentFor(accentSource: unknown, systemAccent: unknown): string {
  if (accentSource === 'system' && typeof systemAccent === 'string' && parseHex(systemAccent) !== null) {
    return systemAccent.trim();
  }
  return DEFAULT_ACCENT;
}

export interface ThemeInput {
  setting: ThemeSetting | string;
  systemMode: ThemeMode;
  accentHex: string;
  highContrast: boolean;
  scale: number;
}

export function resolveTheme(setting: string, systemMode: ThemeMode): ThemeMode {
  return setting === 'light' || setting === 'dark' ? setting : systemMode;
}

export function applyTheme(root: HTMLElement, input: ThemeInput): ThemeMode {
  const mode = resolveTheme(input.setting, input.systemMode);
  const tokens = deriveAccent(input.accentHex, mode);
  root.setAttribute('data-theme', mode);
  root.setAttribute('data-theme-setting', input.setting === 'light' || input.setting === 'dark' ? input.setting : 'system');
  root.setAttribute('data-scale', String(input.scale));
  if (input.highContrast) root.setAttribute('data-high-contrast', '1');
  else root.removeAttribute('data-high-contrast');
  root.style.fontSize = `${input.scale}%`;
  root.style.setProperty('--vd-accent', channels(tokens.accent));
  root.style.setProperty('--vd-accent-hover', channels(tokens.hover));
  root.style.setProperty('--vd-accent-press', channels(tokens.press));
  root.style.setProperty('--vd-on-accent', channels(tokens.onAccent));
  root.style.setProperty('--vd-accent-text', channels(tokens.accentText));
  root.style.setProperty('--vd-focus', channels(tokens.focus));
  return mode;
}
