// The catalogue document of the service: every check in order (the first failure throws
// `ApiContractError` with the member's path), then the shape the windows use.

export class ApiContractError extends Error {
  readonly path: string;
  constructor(path: string, complaint: string) {
    super(`${path}: ${complaint}`);
    this.name = 'ApiContractError';
    this.path = path;
  }
}

type Obj = Record<string, unknown>;
const isObj = (v: unknown): v is Obj => typeof v === 'object' && v !== null && !Array.isArray(v);
const isText = (v: unknown): v is string => typeof v === 'string';
const nonEmpty = (v: unknown): v is string => isText(v) && v.length > 0;
const isPosInt = (v: unknown): v is number => typeof v === 'number' && Number.isInteger(v) && v > 0;
const isTextList = (v: unknown): v is string[] => Array.isArray(v) && v.every(isText);
const setOf = (v: unknown, allowed: readonly string[]): boolean =>
  Array.isArray(v) && v.length > 0 && v.every((x) => isText(x) && allowed.includes(x));

const OBJECT = 'muss ein Objekt sein';
const TEXT = 'muss ein nicht-leerer String sein';
const BOOL = 'muss boolean sein';
const NULL_OR_TEXT = 'muss null oder ein String sein';
const NULL_OR_POS = 'muss null oder eine positive Ganzzahl sein';

function need(ok: boolean, path: string, complaint: string): void {
  if (!ok) throw new ApiContractError(path, complaint);
}
const optional = (o: Obj, key: string, ok: (v: unknown) => boolean, path: string, complaint: string) => {
  if (key in o) need(ok(o[key]), `${path}.${key}`, complaint);
};
const isBool = (v: unknown) => typeof v === 'boolean';

/** The shared checks of the object, its version, providers and models. */
export function checkCatalogContract(doc: unknown): asserts doc is Obj {
  need(isObj(doc), 'catalog', 'muss ein JSON-Objekt sein');
  const d = doc as Obj;
  need(isPosInt(d['version']), 'catalog.version', 'muss eine positive Ganzzahl sein');
  need(Array.isArray(d['providers']) && (d['providers'] as unknown[]).length > 0, 'catalog.providers', 'muss eine nicht-leere Liste sein');
  need(Array.isArray(d['models']) && (d['models'] as unknown[]).length > 0, 'catalog.models', 'muss eine nicht-leere Liste sein');
  (d['providers'] as unknown[]).forEach((p, i) => {
    const path = `catalog.providers[${i}]`;
    need(isObj(p), path, OBJECT);
    const o = p as Obj;
    need(nonEmpty(o['id']), `${path}.id`, TEXT);
    need(nonEmpty(o['name']), `${path}.name`, TEXT);
    need(o['kind'] === 'managed' || o['kind'] === 'byok', `${path}.kind`, 'muss managed oder byok sein');
    optional(o, 'default', isBool, path, BOOL);
    if (o['kind'] === 'byok') need(nonEmpty(o['base_url']), `${path}.base_url`, TEXT);
  });
  (d['models'] as unknown[]).forEach((m, i) => {
    const path = `catalog.models[${i}]`;
    need(isObj(m), path, OBJECT);
    const o = m as Obj;
    for (const key of ['id', 'provider', 'vendor', 'name']) need(nonEmpty(o[key]), `${path}.${key}`, TEXT);
    optional(o, 'slot', isText, path, 'muss ein String sein');
    optional(o, 'active', isBool, path, BOOL);
    optional(o, 'images', isBool, path, BOOL);
    optional(o, 'reasoning', isTextList, path, 'muss eine Liste von Strings sein');
  });
}

function checkPromptRef(ref: unknown, path: string): void {
  need(isObj(ref), path, OBJECT);
  const o = ref as Obj;
  need(o['source'] === 'default' || o['source'] === 'override' || o['source'] === 'none', `${path}.source`, 'muss default, override oder none sein');
  need(o['prompt_id'] === null || isPosInt(o['prompt_id']), `${path}.prompt_id`, NULL_OR_POS);
  need(o['name'] === null || isText(o['name']), `${path}.name`, NULL_OR_TEXT);
  need(o['version'] === null || isPosInt(o['version']), `${path}.version`, NULL_OR_POS);
  need(o['content'] === null || isText(o['content']), `${path}.content`, NULL_OR_TEXT);
  if (o['source'] !== 'none') need(isText(o['content']), `${path}.content`, 'muss bei Standardbezug oder Übersteuerung einen String tragen');
}

/** Every check of the document, in order. */
export function validateCatalog(doc: unknown): Obj {
  checkCatalogContract(doc);
  const d = doc;
  (d['providers'] as Obj[]).forEach((o, i) => {
    optional(o, 'capabilities', (v) => setOf(v, ['chat', 'asr']), `catalog.providers[${i}]`, 'muss eine nicht-leere Liste aus chat und/oder asr sein');
  });
  (d['models'] as Obj[]).forEach((o, i) => {
    const path = `catalog.models[${i}]`;
    optional(o, 'kind', (v) => v === 'chat' || v === 'asr', path, 'muss chat oder asr sein');
    optional(o, 'languages', isTextList, path, 'muss eine Liste von Strings sein');
    optional(o, 'max_seconds', (v) => typeof v === 'number' && Number.isFinite(v) && v > 0, path, 'muss eine Zahl > 0 sein');
    for (const key of ['supports_vocabulary', 'supports_prompt', 'supports_keywords', 'follows_instructions']) {
      optional(o, key, isBool, path, BOOL);
    }
    optional(o, 'fidelity', (v) => setOf(v, ['clean', 'verbatim']), path, 'muss eine nicht-leere Liste aus clean und/oder verbatim sein');
    optional(o, 'timeout_ms', (v) => Number.isInteger(v) && (v as number) >= 1000 && (v as number) <= 300000, path, 'muss zwischen 1000 und 300000 liegen');
  });
  if ('recipes' in d) need(Array.isArray(d['recipes']), 'catalog.recipes', 'muss eine Liste sein');
  if ('transcription' in d) {
    const tr = d['transcription'];
    need(isObj(tr) && tr['idempotency'] === 1, 'catalog.transcription.idempotency', 'muss Version 1 sein');
  }
  ((d['recipes'] as unknown[] | undefined) ?? []).forEach((r, i) => {
    const path = `catalog.recipes[${i}]`;
    need(isObj(r), path, OBJECT);
    const o = r as Obj;
    need(nonEmpty(o['id']), `${path}.id`, TEXT);
    need(nonEmpty(o['name']), `${path}.name`, TEXT);
    need(o['slot'] === 'transcription' || o['slot'] === null, `${path}.slot`, 'muss transcription oder null sein');
    need(isText(o['description']), `${path}.description`, 'muss ein String sein');
    need(isBool(o['active']), `${path}.active`, BOOL);
    need(isObj(o['asr']), `${path}.asr`, OBJECT);
    need(nonEmpty((o['asr'] as Obj)['primary']), `${path}.asr.primary`, TEXT);
    need(isObj(o['cleanup']), `${path}.cleanup`, OBJECT);
    const cleanup = o['cleanup'] as Obj;
    need(cleanup['model'] === null || isText(cleanup['model']), `${path}.cleanup.model`, NULL_OR_TEXT);
    need(cleanup['reasoning_effort'] === null || isText(cleanup['reasoning_effort']), `${path}.cleanup.reasoning_effort`, NULL_OR_TEXT);
    need(isObj(o['prompts']), `${path}.prompts`, OBJECT);
    const prompts = o['prompts'] as Obj;
    checkPromptRef(prompts['asr'], `${path}.prompts.asr`);
    if ('cleanup' in prompts) checkPromptRef(prompts['cleanup'], `${path}.prompts.cleanup`);
  });
  return d;
}

export interface CatalogProvider {
  id: string;
  name: string;
  kind: 'managed' | 'byok';
  default?: boolean;
  base_url?: string;
  capabilities?: Array<'chat' | 'asr'>;
}

export interface CatalogModel {
  id: string;
  provider: string;
  vendor: string;
  name: string;
  slot?: 'quick' | 'deep';
  active?: boolean;
  hint?: string;
  images?: boolean;
  reasoning?: string[];
  kind: 'chat' | 'asr';
  languages?: string[];
  max_seconds?: number;
  supports_vocabulary?: boolean;
  supports_prompt?: boolean;
  supports_keywords?: boolean;
  follows_instructions?: boolean;
  fidelity?: Array<'clean' | 'verbatim'>;
  timeout_ms?: number;
}

export interface CatalogSearch {
  providers: Array<{ id: string; name: string; wire?: string; managed?: boolean; default?: boolean }>;
  default?: string;
}

export interface Catalog {
  version: number;
  providers: CatalogProvider[];
  models: CatalogModel[];
  title?: { model: string };
  system?: {
    status_message?: string;
    image_history_turns?: number;
    prompts?: Partial<Record<'role' | 'context' | 'output_rules' | 'reminder', string>>;
  };
  search?: CatalogSearch;
  web_search?: CatalogSearch;
}

const REASONING = ['low', 'medium', 'high', 'xhigh', 'max'];
const PROVIDER_KEYS = ['id', 'name', 'kind', 'default', 'base_url', 'capabilities'] as const;
const MODEL_KEYS = [
  'id', 'provider', 'vendor', 'name', 'active', 'hint', 'images', 'languages', 'max_seconds',
  'supports_vocabulary', 'supports_prompt', 'supports_keywords', 'follows_instructions', 'fidelity', 'timeout_ms',
] as const;

function pickKeys<T>(o: Obj, keys: readonly string[]): T {
  const out: Obj = {};
  for (const key of keys) if (key in o) out[key] = o[key];
  return out as T;
}

function shapeSearch(value: unknown): CatalogSearch | undefined {
  if (!isObj(value)) return undefined;
  const providers = (Array.isArray(value['providers']) ? value['providers'] : [])
    .filter((p): p is Obj => isObj(p) && isText(p['id']) && isText(p['name']))
    .map((p) => pickKeys<CatalogSearch['providers'][number]>(p, ['id', 'name', 'wire', 'managed', 'default']));
  const out: CatalogSearch = { providers };
  if (isText(value['default'])) out.default = value['default'];
  return out;
}

/** Validates a document and keeps only the members the windows use. */
export function parseCatalog(doc: unknown): Catalog {
  const d = validateCatalog(doc);
  const catalog: Catalog = {
    version: d['version'] as number,
    providers: (d['providers'] as Obj[]).map((p) => pickKeys<CatalogProvider>(p, PROVIDER_KEYS)),
    models: (d['models'] as Obj[]).map((m) => {
      const model = pickKeys<CatalogModel>(m, MODEL_KEYS);
      if (m['slot'] === 'quick' || m['slot'] === 'deep') model.slot = m['slot'];
      if (Array.isArray(m['reasoning'])) model.reasoning = (m['reasoning'] as string[]).filter((r) => REASONING.includes(r));
      model.kind = m['kind'] === 'asr' ? 'asr' : 'chat';
      return model;
    }),
  };
  const title = d['title'];
  if (isObj(title) && isText(title['model']) && title['model'].trim() !== '') catalog.title = { model: title['model'].trim() };
  const system = d['system'];
  if (isObj(system)) {
    const out: NonNullable<Catalog['system']> = {};
    if (isText(system['status_message'])) out.status_message = system['status_message'];
    if (typeof system['image_history_turns'] === 'number') out.image_history_turns = system['image_history_turns'];
    if (isObj(system['prompts'])) {
      const prompts: Partial<Record<'role' | 'context' | 'output_rules' | 'reminder', string>> = {};
      for (const key of ['role', 'context', 'output_rules', 'reminder'] as const) {
        const value = system['prompts'][key];
        if (isText(value) && value.trim() !== '') prompts[key] = value.slice(0, 4000);
      }
      if (Object.keys(prompts).length > 0) out.prompts = prompts;
    }
    catalog.system = out;
  }
  const search = shapeSearch(d['search'] ?? d['web_search']);
  if (search !== undefined) {
    catalog.search = search;
    catalog.web_search = search;
  }
  return catalog;
}
