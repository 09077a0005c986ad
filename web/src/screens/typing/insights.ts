// The run insights of an opened dictation: where and how it was recognised, the time per stage,
// the pause cut, the own-key provider's facts, the insertion and later edits. Read-only.

import { numberLocale } from '../../i18n/locale';

export type Source = 'local' | 'byok' | 'cloud' | 'mock';
export interface Stage {
  kind?: string;
  name?: string;
  ms?: number;
  model?: string;
  provider?: string;
  text?: string;
  error?: string;
}

export function stagesOf(json: unknown): Stage[] {
  if (typeof json !== 'string') return [];
  try {
    const parsed: unknown = JSON.parse(json);
    return Array.isArray(parsed) ? (parsed.filter((s) => typeof s === 'object' && s !== null) as Stage[]) : [];
  } catch {
    return [];
  }
}

export function sourceOf(recipeId: string, stages: Stage[]): Source {
  if (recipeId.startsWith('local:')) return 'local';
  if (recipeId.startsWith('byok:')) return 'byok';
  if (stages.some((s) => s.provider === 'mock')) return 'mock';
  return 'cloud';
}

export function modelLabel(source: Source, recipeId: string, recipeName: string, stages: Stage[]): string {
  if (source === 'local') return recipeName !== '' ? recipeName : recipeId.slice(6);
  const models: string[] = [];
  for (const s of stages) {
    const m = typeof s.model === 'string' ? s.model : '';
    if (m === '' || m === 'server' || m.startsWith('client-') || models.includes(m)) continue;
    models.push(m);
  }
  return models.length > 0 ? models.join(' · ') : recipeName;
}

export function duration(ms: number): string {
  const v = Math.max(0, Number.isFinite(ms) ? ms : 0) / 1000;
  return `${v.toLocaleString(numberLocale(), { minimumFractionDigits: ms >= 10_000 ? 1 : 2, maximumFractionDigits: ms >= 10_000 ? 1 : 2 })} s`;
}

export function size(bytes: number): string {
  if (!(bytes > 0)) return '—';
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1_048_576) return `${Math.round(bytes / 1024)} KB`;
  return `${(bytes / 1_048_576).toLocaleString(numberLocale(), { minimumFractionDigits: 1, maximumFractionDigits: 1 })} MB`;
}

/** The changed middle of two texts, widened to whole words; "∅" for an empty side. */
export function changedPart(before: string, after: string): { before: string; after: string } {
  const a = [...before];
  const b = [...after];
  let p = 0;
  while (p < a.length && p < b.length && a[p] === b[p]) p++;
  let s = 0;
  while (s < a.length - p && s < b.length - p && a[a.length - 1 - s] === b[b.length - 1 - s]) s++;
  let startA = p;
  while (startA > 0 && !/\s/.test(a[startA - 1] as string)) startA--;
  const startB = startA;
  let endA = a.length - s;
  while (endA < a.length && !/\s/.test(a[endA] as string)) endA++;
  let endB = b.length - s;
  while (endB < b.length && !/\s/.test(b[endB] as string)) endB++;
  const x = a.slice(startA, endA).join('');
  const y = b.slice(startB, Math.max(startB, endB)).join('');
  return { before: x === '' ? '∅' : x, after: y === '' ? '∅' : y };
}

export interface ByokFacts {
  providerName?: string;
  preset?: string;
  model?: string;
  wire?: string;
  cleaned: boolean;
  truncated: boolean;
  instructionsSent: boolean;
  spellingsSent: boolean;
}

export function byokFacts(raw: unknown): ByokFacts | null {
  if (typeof raw !== 'string') return null;
  let parsed: unknown;
  try {
    parsed = JSON.parse(raw);
  } catch {
    return null;
  }
  if (typeof parsed !== 'object' || parsed === null) return null;
  const byok = (parsed as Record<string, unknown>)['byok'];
  if (typeof byok !== 'object' || byok === null) return null;
  const b = byok as Record<string, unknown>;
  const textOf = (k: string) => (typeof b[k] === 'string' && (b[k] as string).trim() !== '' ? (b[k] as string) : undefined);
  const status = (parsed as Record<string, unknown>)['instruction_status'];
  const statusOf = (k: string) => {
    const v =
      typeof status === 'object' && status !== null ? ((status as Record<string, unknown>)[k] as Record<string, unknown> | undefined)?.['status'] : undefined;
    return v === 'applied' || v === 'unsupported' ? v : 'unknown';
  };
  const facts: ByokFacts = {
    cleaned: b['responseCleaned'] === true,
    truncated: b['responseTruncated'] === true,
    instructionsSent: statusOf('style_note') !== 'unsupported',
    spellingsSent: statusOf('vocabulary') !== 'unsupported',
  };
  for (const k of ['providerName', 'preset', 'model', 'wire'] as const) {
    const v = textOf(k);
    if (v !== undefined) facts[k] = v;
  }
  return facts;
}

export const wordCount = (t: string): number =>
  t
    .trim()
    .split(/\s+/)
    .filter((w) => w !== '').length;
