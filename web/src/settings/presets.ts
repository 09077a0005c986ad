// The provider presets the settings need, read from the core's presets document at build time
// (one copy for both sides): lookup by id, base-address normalisation and recognition, names and
// default addresses.

import document from '../../../src/provider_presets/provider_presets.json';

export interface Preset {
  id: string;
  name: string;
  baseUrl: string;
  local: boolean;
  [member: string]: unknown;
}

export const PRESETS: readonly Preset[] = (document as { presets: Preset[] }).presets;
const byId = new Map<string, Preset>();
for (const preset of PRESETS) if (!byId.has(preset.id)) byId.set(preset.id, preset);

export const presetById = (id: string): Preset | undefined => byId.get(id);

/** Trimmed, without any trailing "/". */
export function normalizeBaseUrl(url: string | null | undefined): string {
  return (url ?? '').trim().replace(/\/+$/, '');
}

/** The preset whose base address is the longest prefix of `url` (at a "/" boundary); else "custom". */
export function detectPresetForBaseUrl(url: string | null | undefined): string {
  const u = normalizeBaseUrl(url).toLowerCase();
  if (u === '') return 'custom';
  let best: { id: string; length: number } | null = null;
  for (const preset of PRESETS) {
    if (preset.id === 'custom' || preset.baseUrl === '') continue;
    const b = normalizeBaseUrl(preset.baseUrl).toLowerCase();
    if (b === '' || !(u === b || u.startsWith(`${b}/`))) continue;
    if (best === null || b.length > best.length) best = { id: preset.id, length: b.length };
  }
  return best?.id ?? 'custom';
}

export const presetDisplayName = (id: string): string => presetById(id)?.name ?? id;
export const presetDefaultBaseUrl = (id: string): string => presetById(id)?.baseUrl ?? '';
