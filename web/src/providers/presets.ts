// The provider presets as the front end queries them. The one copy is the core's: the page asks
// it once (`provider_presets`) and builds these lookups over the answer; every query is
// synchronous and side-effect free.

export interface Preset {
  id: string;
  name: string;
  baseUrl: string;
  local?: boolean;
  showInKi?: boolean;
  chat?: boolean;
  endpoints?: Record<string, string | null> | null;
  auth: { kind: string; keyPolicy: string };
  modelsDiscovery?: { path?: string | null; auth?: string; transcriptionPath?: string | null };
  keyCheck?: string | null;
  transcription?: { wire?: string; audio?: unknown; limits?: unknown } | null;
  verification?: { status?: string };
  reasoningLevels?: string[];
  reasoningParameters?: Record<string, Record<string, unknown>>;
}

export interface FailureSignalGroup {
  codes: string[];
  messages: string[][];
}

export interface FailureSignals {
  quota: FailureSignalGroup;
  model: FailureSignalGroup;
  format: FailureSignalGroup;
  key: FailureSignalGroup;
}

export interface PresetsDocument {
  presets: Preset[];
  failureSignals: FailureSignals;
}

export type ProviderEndpointCheck =
  | { ok: true; url: URL; loopback: boolean }
  | { ok: false; reason: 'invalid_url' | 'credentials_in_url' | 'query_in_url' | 'fragment_in_url' | 'insecure_scheme' };

export interface TranscriptionSupport {
  supported: boolean;
  reason?: 'no_wire' | 'unverified' | 'unsupported';
  wire: string;
  audio: unknown;
  limits: unknown;
}

export const SUPPORTED_TRANSCRIPTION_WIRES: readonly string[] = ['openai-audio'];

export function normalizeBaseUrl(text: string | null | undefined): string {
  return (text ?? '').trim().replace(/\/+$/, '');
}

export function checkProviderEndpoint(text: string): ProviderEndpointCheck {
  const trimmed = text.trim();
  if (trimmed === '') return { ok: false, reason: 'invalid_url' };
  let url: URL;
  try {
    url = new URL(trimmed);
  } catch {
    return { ok: false, reason: 'invalid_url' };
  }
  if (url.username !== '' || url.password !== '') return { ok: false, reason: 'credentials_in_url' };
  if (url.search !== '') return { ok: false, reason: 'query_in_url' };
  if (url.hash !== '') return { ok: false, reason: 'fragment_in_url' };
  const host = url.hostname.toLowerCase();
  const loopback = host === 'localhost' || host === '127.0.0.1';
  if (url.protocol === 'https:' || (url.protocol === 'http:' && loopback)) return { ok: true, url, loopback };
  return { ok: false, reason: 'insecure_scheme' };
}

/** The base URL followed by the path ("/" put between when missing); null without either. */
export function joinProviderPath(baseUrl: string, path: string | null | undefined): string | null {
  const base = normalizeBaseUrl(baseUrl);
  if (path === null || path === undefined || path === '' || base === '') return null;
  return path.startsWith('/') ? `${base}${path}` : `${base}/${path}`;
}

export function createPresets(doc: PresetsDocument) {
  const byId = new Map(doc.presets.map((p) => [p.id, p] as const));
  const presetById = (id: string): Preset | null => byId.get(id) ?? null;
  const discoveryAuth = (id: string): string => presetById(id)?.modelsDiscovery?.auth ?? 'required';
  const modelsListUrl = (baseUrl: string, id: string) => joinProviderPath(baseUrl, presetById(id)?.modelsDiscovery?.path);

  const effectiveKeyPolicy = (id: string, baseUrl: string): 'required' | 'optional' => {
    const policy = presetById(id)?.auth.keyPolicy ?? 'required';
    if (policy === 'loopback-optional') {
      const check = checkProviderEndpoint(baseUrl);
      return check.ok && check.loopback ? 'optional' : 'required';
    }
    return policy === 'optional' ? 'optional' : 'required';
  };

  return {
    presets: doc.presets,
    presetById,
    isPresetOffered: (id: string) => presetById(id)?.showInKi === true,
    detectPresetForBaseUrl(baseUrl: string): string {
      const u = normalizeBaseUrl(baseUrl).toLowerCase();
      if (u === '') return 'custom';
      let best: { id: string; length: number } | null = null;
      for (const preset of doc.presets) {
        if (preset.id === 'custom' || preset.baseUrl === '') continue;
        const b = normalizeBaseUrl(preset.baseUrl).toLowerCase();
        if ((u === b || u.startsWith(`${b}/`)) && (best === null || b.length > best.length)) best = { id: preset.id, length: b.length };
      }
      return best?.id ?? 'custom';
    },
    presetEndpointUrl: (baseUrl: string, id: string, endpoint: 'chat' | 'transcription') =>
      joinProviderPath(baseUrl, presetById(id)?.endpoints?.[endpoint]),
    modelsListUrl,
    transcriptionModelsListUrl: (baseUrl: string, id: string) =>
      joinProviderPath(baseUrl, presetById(id)?.modelsDiscovery?.transcriptionPath),
    keyCheckUrl(baseUrl: string, id: string): string | null {
      const keyCheck = presetById(id)?.keyCheck;
      if (keyCheck !== null && keyCheck !== undefined && keyCheck !== '') return joinProviderPath(baseUrl, keyCheck);
      return discoveryAuth(id) === 'required' ? modelsListUrl(baseUrl, id) : null;
    },
    presetFailureSignals: () => doc.failureSignals,
    effectiveKeyPolicy,
    isProviderKeyRequired: (id: string, baseUrl: string) => effectiveKeyPolicy(id, baseUrl) === 'required',
    providerAuthHeaders(id: string, key: string | null | undefined): Record<string, string> {
      const trimmed = (key ?? '').trim();
      if (trimmed === '') return {};
      const kind = presetById(id)?.auth.kind ?? 'bearer';
      if (kind === 'token') return { Authorization: `Token ${trimmed}` };
      if (kind === 'xi-api-key') return { 'xi-api-key': trimmed };
      return { Authorization: `Bearer ${trimmed}` };
    },
    modelsDiscoveryAuth: discoveryAuth,
    presetTranscriptionSupport(id: string): TranscriptionSupport {
      const preset = presetById(id);
      const t = preset?.transcription ?? null;
      const wire = t?.wire ?? 'none';
      const base = { wire, audio: t?.audio ?? null, limits: t?.limits ?? null };
      if (preset === null || wire === 'none' || t?.audio == null || t?.limits == null) {
        return { supported: false, reason: 'no_wire', ...base };
      }
      if (preset.verification?.status !== 'verified') return { supported: false, reason: 'unverified', ...base };
      if (SUPPORTED_TRANSCRIPTION_WIRES.includes(wire)) return { supported: true, ...base };
      return { supported: false, reason: 'unsupported', ...base };
    },
    presetDisplayName: (id: string) => presetById(id)?.name ?? id,
    presetDefaultBaseUrl: (id: string) => presetById(id)?.baseUrl ?? '',
    isPresetLocal: (id: string) => presetById(id)?.local === true,
    presetSupportsChat: (id: string) => presetById(id)?.chat === true,
    presetReasoningLevels(id: string): string[] {
      const levels = presetById(id)?.reasoningLevels;
      return Array.isArray(levels) && levels.length > 0 ? [...levels] : ['low'];
    },
    presetReasoningParameters(id: string, level: string): Record<string, unknown> {
      if (level === 'low') return {};
      const params = presetById(id)?.reasoningParameters?.[level];
      return params ? structuredClone(params) : {};
    },
    providerIdentity: (provider: { id: string; baseUrl: string }) =>
      `${provider.id}|${normalizeBaseUrl(provider.baseUrl).toLowerCase()}`,
  };
}

export type Presets = ReturnType<typeof createPresets>;
