// Rules of the own-key providers and models page: which presets may be added, what each slot
// offers, the text slot's reasoning level and the removal of a provider.

import { text, type Locale } from '../../../i18n/locale';
import type { Presets } from '../../../providers/presets';
import type { Settings } from '../../../settings/defaults';

export interface ProviderRow {
  id: string;
  preset: string;
  name: string;
  baseUrl: string;
  enabled: boolean;
  keyPresent: boolean;
  cachedModels: string[];
  cachedTranscriptionModels: string[];
}

export type SlotName = 'transcription' | 'text';
export interface Slot {
  provider: string;
  model: string;
  reasoning?: string;
}

export const ADDABLE_PRESETS = ['openai', 'openrouter', 'groq', 'mistral', 'fireworks', 'deepseek', 'xai', 'ollama', 'lmstudio', 'custom'] as const;

const isObj = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);

export function providersOf(settings: Settings): ProviderRow[] {
  const list = (settings as Record<string, unknown>)['providers'];
  return Array.isArray(list) ? (list.filter(isObj) as unknown as ProviderRow[]) : [];
}

export function slotOf(settings: Settings, name: SlotName): Slot {
  const slots = (settings as Record<string, unknown>)['byokSlots'];
  const slot = isObj(slots) && isObj(slots[name]) ? (slots[name] as Record<string, unknown>) : {};
  const out: Slot = { provider: String(slot['provider'] ?? ''), model: String(slot['model'] ?? '') };
  if (name === 'text') out.reasoning = typeof slot['reasoning'] === 'string' ? slot['reasoning'] : 'low';
  return out;
}

export function withSlot(settings: Settings, name: SlotName, slot: Slot): Settings {
  const slots = (settings as Record<string, unknown>)['byokSlots'];
  return { ...settings, byokSlots: { ...(isObj(slots) ? slots : {}), [name]: slot } } as Settings;
}

export const withProviders = (settings: Settings, providers: ProviderRow[]): Settings => ({ ...settings, providers }) as Settings;

/** "custom" always; any other preset when it is offered and not yet used. */
export function addablePresets(providers: readonly ProviderRow[], presets: Presets): string[] {
  return ADDABLE_PRESETS.filter((id) => id === 'custom' || (presets.isPresetOffered(id) && !providers.some((p) => p.preset === id)));
}

export function newProvider(preset: string, presets: Presets, uuid: () => string): ProviderRow {
  return {
    id: uuid(),
    preset,
    name: presets.presetDisplayName(preset),
    baseUrl: presets.presetDefaultBaseUrl(preset),
    enabled: true,
    keyPresent: false,
    cachedModels: [],
    cachedTranscriptionModels: [],
  };
}

/** The list with the preset added, unless a preset other than "custom" is already in use. */
export function addProvider(settings: Settings, preset: string, presets: Presets, uuid: () => string): Settings {
  const providers = providersOf(settings);
  if (preset !== 'custom' && providers.some((p) => p.preset === preset)) return settings;
  return withProviders(settings, [...providers, newProvider(preset, presets, uuid)]);
}

/** Removes the entry and empties every slot that used it. */
export function removeProvider(settings: Settings, id: string): Settings {
  let next = withProviders(
    settings,
    providersOf(settings).filter((p) => p.id !== id),
  );
  for (const name of ['transcription', 'text'] as const) {
    const slot = slotOf(next, name);
    if (slot.provider === id) next = withSlot(next, name, { ...slot, provider: '', model: '' });
  }
  return next;
}

/** A changed address; the preset follows the address. */
export function withBaseUrl(settings: Settings, id: string, baseUrl: string, presets: Presets): Settings {
  return withProviders(
    settings,
    providersOf(settings).map((p) => (p.id === id ? { ...p, baseUrl, preset: presets.detectPresetForBaseUrl(baseUrl) } : p)),
  );
}

export interface ProviderOption {
  value: string;
  label: string;
  disabled: boolean;
}

/** The providers a slot offers: all but the other slot's, disabled and unsupported ones greyed. */
export function slotProviderOptions(settings: Settings, name: SlotName, presets: Presets, lang: Locale): ProviderOption[] {
  const other = slotOf(settings, name === 'text' ? 'transcription' : 'text').provider;
  return providersOf(settings)
    .filter((p) => p.id !== other || other === '')
    .map((p) => {
      if (!p.enabled) return { value: p.id, label: `${p.name} (${text('modelsPageDisabled', lang)})`, disabled: true };
      if (name === 'transcription') {
        const support = presets.presetTranscriptionSupport(p.preset);
        if (!support.supported) return { value: p.id, label: `${p.name} — ${transcriptionReason(support.reason, lang)}`, disabled: true };
      }
      return { value: p.id, label: p.name, disabled: false };
    });
}

export function transcriptionReason(reason: string | undefined, lang: Locale): string {
  if (reason === 'unverified') return text('modelsPageNotApproved', lang);
  if (reason === 'unsupported') return text('modelsPageUnsupportedAudio', lang);
  return text('modelsPageNoAudioPath', lang);
}

/** The text slot after a change: a level its provider does not list becomes "low". */
export function clampTextSlot(slot: Slot, providers: readonly ProviderRow[], presets: Presets): { slot: Slot; reset: boolean } {
  const provider = providers.find((p) => p.id === slot.provider);
  const levels = presets.presetReasoningLevels(provider?.preset ?? '');
  const level = slot.reasoning ?? 'low';
  if (levels.includes(level)) return { slot, reset: false };
  return { slot: { ...slot, reasoning: 'low' }, reset: level !== 'low' };
}
