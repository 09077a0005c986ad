// Own-key provider model discovery and the key check. Requests go through the shell's HTTP
// client without following redirects; the key is read at each request and never cached.
// Model lists are kept in memory for 15 minutes per provider entry and identity.

import { checkProviderEndpoint, type Presets } from './presets';
import { readProviderFailure } from './providerFailure';

export const MODELS_CACHE_MS = 900_000;
export const CONNECT_TIMEOUT_MS = 8_000;

export interface ProviderEntry {
  id: string;
  preset: string;
  baseUrl: string;
}

export interface ProviderModels {
  chat: string[];
  transcription: string[];
}

export type ProviderModelsErrorCode =
  | 'invalid_endpoint'
  | 'no_endpoint'
  | 'missing_key'
  | 'unreachable'
  | 'redirect'
  | 'unauthorized'
  | 'rate_limited'
  | 'invalid_response';

export class ProviderModelsError extends Error {
  readonly code: ProviderModelsErrorCode;
  readonly status: number | null;
  constructor(code: ProviderModelsErrorCode, status: number | null = null, message?: string) {
    super(message ?? code);
    this.name = 'ProviderModelsError';
    this.code = code;
    this.status = status;
  }
}

export type ProviderCheckResult =
  | { status: 'ok' }
  | { status: 'reachable' }
  | {
      status: 'failed';
      code:
        | 'invalid_endpoint'
        | 'missing_key'
        | 'endpoint_missing'
        | 'unreachable'
        | 'key_invalid'
        | 'quota_exhausted'
        | 'redirect'
        | 'rate_limited'
        | 'provider_failed';
      httpStatus: number | null;
    };

export type ShellFetch = (url: string, init: RequestInit & { maxRedirections?: number; connectTimeout?: number }) => Promise<Response>;

export interface DiscoveryOptions {
  presets: () => Presets;
  fetch: ShellFetch;
  getProviderApiKey: (providerId: string) => Promise<string | null>;
  now?: () => number;
  locale?: () => string;
}

const EXCLUDED = /(?:realtime|diariz|diarize)/i;
const TRANSCRIPTION = /(?:whisper|transcrib|transcription|speech[-_]?to[-_]?text|scribe|voxtral|asr|nova-\d|nova-3|whisper-large|gpt-4o-(?:mini-)?transcribe)/i;
const NOT_CHAT = /(?:tts|text[-_]?to[-_]?speech|speech[-_]?synthesis|embedding|moderation|rerank|dall-e|image|vision-only|guard)/i;

export const isTranscriptionModelId = (id: string): boolean => id.trim() !== '' && !EXCLUDED.test(id) && TRANSCRIPTION.test(id);
export const isChatModelId = (id: string): boolean => id.trim() !== '' && !NOT_CHAT.test(id);

const VERSION = /(?:gpt|claude|gemini|qwen|mistral|deepseek|o)[-_ ]?(\d+)(?:\.(\d+))?/g;
const DATE = /(?:^|[-_/])(20\d{2})[-_/]?(\d{2})?[-_/]?(\d{2})?(?:[-_/]|$)/;

function versionKey(id: string): number {
  let last: RegExpExecArray | null = null;
  for (const m of id.toLowerCase().matchAll(VERSION)) last = m;
  if (last === null) return 0;
  return Number(last[1]) * 100 + Number(last[2] ?? 0);
}

function dateKey(id: string): number {
  const m = DATE.exec(id);
  if (m === null) return 0;
  return Number(`${m[1]}${m[2] ?? '00'}${m[3] ?? '00'}`);
}

/** Higher version first, then later date, then the ids descending in a natural order. */
export function sortModelIds(ids: string[], locale = 'en'): string[] {
  const collator = new Intl.Collator(locale, { numeric: true });
  return [...ids].sort((a, b) => versionKey(b) - versionKey(a) || dateKey(b) - dateKey(a) || collator.compare(b, a));
}

const isObj = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);
const firstText = (o: Record<string, unknown>, keys: string[]): string | null => {
  for (const key of keys) {
    const v = o[key];
    if (typeof v === 'string' && v.trim() !== '') return v;
  }
  return null;
};

/** The chat and transcription ids of a main model list. */
export function readModelList(body: unknown): ProviderModels {
  const o = body === null ? {} : body;
  if (!isObj(o) || (!Array.isArray(o['data']) && !Array.isArray(o['models']))) {
    throw new ProviderModelsError('invalid_response', null, 'unreadable model list');
  }
  const items = new Map<string, { audio: boolean; hint: string }>();
  const put = (id: string, audio: boolean, hint: string) => {
    items.delete(id);
    items.set(id, { audio, hint });
  };
  const order: string[] = [];
  const remember = (id: string) => {
    if (!order.includes(id)) order.push(id);
  };
  for (const item of Array.isArray(o['data']) ? o['data'] : []) {
    if (!isObj(item)) continue;
    const id = typeof item['id'] === 'string' ? item['id'] : typeof item['name'] === 'string' ? item['name'] : '';
    if (id === '') continue;
    const modalities = isObj(item['architecture']) ? item['architecture']['input_modalities'] : undefined;
    const audio = Array.isArray(modalities) && modalities.some((m) => typeof m === 'string' && m.toLowerCase().includes('audio'));
    const hintValue = item['kind'] ?? item['type'];
    remember(id);
    put(id, audio, hintValue === undefined || hintValue === null ? '' : String(hintValue));
  }
  for (const item of Array.isArray(o['models']) ? o['models'] : []) {
    if (!isObj(item)) continue;
    const id = firstText(item, ['name', 'id', 'model_id']);
    if (id === null) continue;
    remember(id);
    put(id, false, '');
  }
  const chat: string[] = [];
  const transcription: string[] = [];
  for (const id of order) {
    const item = items.get(id) as { audio: boolean; hint: string };
    if (isTranscriptionModelId(id) || item.hint.toLowerCase().includes('stt')) transcription.push(id);
    if (isChatModelId(id) || item.audio) chat.push(id);
  }
  return { chat, transcription };
}

/** The ids of a transcription model list (no pattern beyond the excluded words). */
export function readTranscriptionList(body: unknown): string[] {
  const o = body === null ? {} : body;
  if (!isObj(o) || (!Array.isArray(o['data']) && !Array.isArray(o['models']))) {
    throw new ProviderModelsError('invalid_response', null, 'unreadable transcription model list');
  }
  const out: string[] = [];
  for (const item of [...(Array.isArray(o['data']) ? o['data'] : []), ...(Array.isArray(o['models']) ? o['models'] : [])]) {
    if (!isObj(item)) continue;
    const id = firstText(item, ['id', 'name', 'model_id']);
    if (id !== null && !EXCLUDED.test(id) && !out.includes(id)) out.push(id);
  }
  return out;
}

export function createDiscovery(options: DiscoveryOptions) {
  const now = options.now ?? Date.now;
  const locale = options.locale ?? (() => 'en');
  const cache = new Map<string, { identity: string; expiresAt: number; models: ProviderModels }>();
  const invalidations = new Map<string, number>();
  let generation = 0;
  const listeners = new Set<() => void>();

  const request = (url: string, headers: Record<string, string>) =>
    options.fetch(url, {
      method: 'GET',
      headers: { Accept: 'application/json', ...headers },
      maxRedirections: 0,
      connectTimeout: CONNECT_TIMEOUT_MS,
    });

  async function fetchJson(url: string, headers: Record<string, string>): Promise<unknown> {
    let response: Response;
    try {
      response = await request(url, headers);
    } catch (error) {
      throw new ProviderModelsError('unreachable', null, error instanceof Error ? error.message : String(error));
    }
    const status = response.status;
    const fail = (code: ProviderModelsErrorCode) => {
      void response.body?.cancel().catch(() => {});
      return new ProviderModelsError(code, status);
    };
    if (status >= 300 && status <= 399) throw fail('redirect');
    if (status === 401 || status === 403) throw fail('unauthorized');
    if (status === 429) throw fail('rate_limited');
    if (status < 200 || status > 299) throw fail('unreachable');
    try {
      return JSON.parse(await response.text());
    } catch {
      throw new ProviderModelsError('invalid_response', status);
    }
  }

  const readKey = async (id: string): Promise<string> => {
    try {
      return (await options.getProviderApiKey(id)) ?? '';
    } catch {
      return '';
    }
  };

  return {
    async discoverProviderModels(provider: ProviderEntry): Promise<ProviderModels> {
      const presets = options.presets();
      if (!checkProviderEndpoint(provider.baseUrl).ok) {
        throw new ProviderModelsError('invalid_endpoint', null, 'provider url is not allowed');
      }
      const identity = presets.providerIdentity(provider);
      const hit = cache.get(provider.id);
      if (hit !== undefined && hit.identity === identity && hit.expiresAt > now()) return hit.models;
      const listUrl = presets.modelsListUrl(provider.baseUrl, provider.preset);
      if (listUrl === null) throw new ProviderModelsError('no_endpoint');
      const counter = invalidations.get(provider.id) ?? 0;
      const noted = generation;
      const key = await readKey(provider.id);
      const auth = presets.modelsDiscoveryAuth(provider.preset);
      if (auth === 'required' && key.trim() === '') throw new ProviderModelsError('missing_key');
      const headers = auth === 'none' ? {} : presets.providerAuthHeaders(provider.preset, key);
      const transcriptionUrl = presets.transcriptionModelsListUrl(provider.baseUrl, provider.preset);
      const [main, second] = await Promise.all([
        fetchJson(listUrl, headers),
        transcriptionUrl === null ? Promise.resolve(undefined) : fetchJson(transcriptionUrl, headers),
      ]);
      const lists = readModelList(main);
      const transcription =
        second === undefined ? lists.transcription : [...new Set([...readTranscriptionList(second), ...lists.transcription])];
      const models: ProviderModels = {
        chat: sortModelIds(lists.chat, locale()),
        transcription: sortModelIds(transcription, locale()),
      };
      if (generation === noted && (invalidations.get(provider.id) ?? 0) === counter) {
        cache.set(provider.id, { identity, expiresAt: now() + MODELS_CACHE_MS, models });
      }
      return models;
    },

    async checkProvider(provider: ProviderEntry): Promise<ProviderCheckResult> {
      const presets = options.presets();
      if (!checkProviderEndpoint(provider.baseUrl).ok) return { status: 'failed', code: 'invalid_endpoint', httpStatus: null };
      const key = (await readKey(provider.id)).trim();
      if (key === '' && presets.isProviderKeyRequired(provider.preset, provider.baseUrl)) {
        return { status: 'failed', code: 'missing_key', httpStatus: null };
      }
      const proving = presets.keyCheckUrl(provider.baseUrl, provider.preset);
      const url = proving ?? presets.modelsListUrl(provider.baseUrl, provider.preset);
      if (url === null) return { status: 'failed', code: 'endpoint_missing', httpStatus: null };
      let response: Response;
      try {
        response = await request(url, presets.providerAuthHeaders(provider.preset, key));
      } catch {
        return { status: 'failed', code: 'unreachable', httpStatus: null };
      }
      if (response.status >= 200 && response.status <= 299) {
        await response.body?.cancel().catch(() => {});
        return { status: proving !== null && key !== '' ? 'ok' : 'reachable' };
      }
      const { failure } = await readProviderFailure(response, key, presets.presetFailureSignals());
      const passed = ['key_invalid', 'quota_exhausted', 'endpoint_missing', 'redirect', 'rate_limited'] as const;
      const code = (passed as readonly string[]).includes(failure.code) ? (failure.code as (typeof passed)[number]) : 'provider_failed';
      return { status: 'failed', code, httpStatus: response.status };
    },

    invalidateProviderModels(id: string): void {
      cache.delete(id);
      invalidations.set(id, (invalidations.get(id) ?? 0) + 1);
    },
    clearProviderModels(): void {
      cache.clear();
      invalidations.clear();
      generation += 1;
    },
    onProviderKeyChanged(callback: () => void): () => void {
      listeners.add(callback);
      return () => listeners.delete(callback);
    },
    notifyProviderKeyChanged(): void {
      for (const callback of [...listeners]) callback();
    },
  };
}

export type Discovery = ReturnType<typeof createDiscovery>;

interface ByokDocument {
  providers?: Array<{ id?: unknown; preset?: unknown; baseUrl?: unknown; enabled?: unknown }>;
  byokSlots?: { transcription?: { provider?: unknown; model?: unknown } };
}

/** Whether the own-key transcription slot can run: true, false, or null while the key is unknown. */
export function ownKeyTranscriptionReady(settings: ByokDocument, keyPresent: ReadonlyMap<string, boolean>, presets: Presets): boolean | null {
  const slot = settings.byokSlots?.transcription;
  const entry = (settings.providers ?? []).find((p) => p.id === slot?.provider);
  if (entry === undefined || entry.enabled === false) return false;
  const baseUrl = typeof entry.baseUrl === 'string' ? entry.baseUrl : '';
  const preset = typeof entry.preset === 'string' ? entry.preset : '';
  const model = typeof slot?.model === 'string' ? slot.model : '';
  if (baseUrl.trim() === '' || model.trim() === '' || !checkProviderEndpoint(baseUrl).ok) return false;
  if (!presets.presetTranscriptionSupport(preset).supported) return false;
  if (!presets.isProviderKeyRequired(preset, baseUrl)) return true;
  return keyPresent.get(entry.id as string) ?? null;
}
