// Audio import: which paths count as audio, the import controller (preview, optional
// confirmation with a tempo, the owner intent, the preview discarded afterwards) and the cost
// estimate of the dialog.

import { errorText, fileImportText } from '../../errors/errorTexts';
import { numberLocale, text } from '../../i18n/locale';

export const AUDIO_EXTENSIONS = ['wav', 'mp3', 'm4a', 'mp4', 'm4b', 'aac', 'ogg', 'oga', 'opus', 'flac', 'webm', 'mkv', 'wma', 'aif', 'aiff', 'alac'] as const;
export const TEMPOS = [1, 1.1, 1.25, 1.4] as const;
export const DROP_REPEAT_MS = 500;

export function extensionOf(path: string): string | null {
  const name = path.split(/[\\/]/).pop() ?? '';
  const dot = name.lastIndexOf('.');
  return dot < 0 ? null : name.slice(dot + 1).toLowerCase();
}

export const isAudioPath = (path: string): boolean => (AUDIO_EXTENSIONS as readonly string[]).includes(extensionOf(path) ?? '');
export const firstAudioPath = (paths: readonly string[]): string | null => paths.find(isAudioPath) ?? null;
export const fileNameOf = (path: string): string => path.split(/[\\/]/).pop() ?? path;

export interface Preview {
  id: string;
  durationMs: number;
  speedFactor: number;
  byok: boolean;
  requiresConfirmation: boolean;
}

export function readPreview(value: unknown): Preview {
  const v = (typeof value === 'object' && value !== null ? value : {}) as Record<string, unknown>;
  return {
    id: String(v['id'] ?? ''),
    durationMs: Number(v['durationMs'] ?? 0),
    speedFactor: Number(v['speedFactor'] ?? 1),
    byok: v['byok'] === true,
    requiresConfirmation: v['requiresConfirmation'] === true,
  };
}

/** The warn text of an import failure. */
export function importFailureText(error: unknown, generic: (error: unknown) => string): string {
  const message = typeof error === 'string' ? error : (error as { message?: unknown } | null)?.message;
  if (message === 'Recording is busy') return text('typingFileImportBusy');
  const code = typeof error === 'object' && error !== null ? (error as { code?: unknown }).code : undefined;
  if (typeof code === 'string' && code !== 'internal') return importCodeText(code);
  return generic(error);
}

/**
 * The warn text of a run that ended with an error before its file became a dictation (a file
 * run without a dictation of its own), or null for any other run. Its error is an import error
 * code, or the text of an internal failure.
 */
export function failedImportText(source: unknown, dictationId: string | null, error: string | null): string | null {
  if (source !== 'file' || dictationId !== null || error === null || error === '') return null;
  return /^[a-z][a-z0-9_]*$/.test(error) ? importFailureText({ code: error }, errorText) : errorText(error);
}

export function importCodeText(code: string): string {
  switch (code) {
    case 'file_too_large':
      return text('typingFileTooLarge');
    case 'file_too_long':
    case 'audio_too_long':
      return text('typingFileTooLong');
    case 'import_preview_expired':
      return text('typingImportExpired');
    case 'file_unsupported':
      return text('typingFileUnsupported');
    case 'audio_too_short':
      return text('typingFileNoSpeech');
    default:
      return code.startsWith('file_') ? fileImportText(code) : text('typingFileUnreadable');
  }
}

/** The credit estimate of an import, or null when there is none. */
export function creditEstimate(preview: Preview, tempo: number, catalogue: unknown): number | null {
  if (preview.byok || !Number.isFinite(preview.durationMs) || preview.durationMs <= 0) return null;
  const models = Array.isArray((catalogue as { models?: unknown } | null)?.models) ? ((catalogue as { models: unknown[] }).models as Record<string, unknown>[]) : [];
  const model = models.find((m) => m['id'] === 'dictation-direct-primary' && m['kind'] === 'asr' && m['inactive'] !== true && Number(m['credits_per_minute']) > 0);
  if (model === undefined) return null;
  return (preview.durationMs / 60_000 / tempo) * Number(model['credits_per_minute']);
}

/** The estimate rounded up to hundredths, with at most two decimals. */
export const formatCredits = (credits: number): string =>
  (Math.ceil(credits * 100 - 1e-9) / 100).toLocaleString(numberLocale(), { maximumFractionDigits: 2 });

export const formatTempo = (t: number): string => `${t.toLocaleString(numberLocale())}×`;

export function mss(ms: number): string {
  const s = Math.max(0, Math.floor(ms / 1000));
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`;
}

export interface ImportDeps {
  preview(path: string): Promise<unknown>;
  importFile(request: Record<string, unknown>): Promise<unknown>;
  discard(id: string): Promise<unknown>;
  report(error: unknown): void;
  onChange(): void;
}

export interface PendingImport {
  preview: Preview;
  request: Record<string, unknown>;
}

export class ImportController {
  pending: PendingImport | null = null;
  checking = false;
  private running = false;
  private sequence = 0;

  constructor(private readonly deps: ImportDeps) {}

  get busy(): boolean {
    return this.checking || this.pending !== null;
  }

  async start(request: Record<string, unknown>): Promise<void> {
    if (this.running) return;
    this.running = true;
    this.checking = true;
    const mine = ++this.sequence;
    this.deps.onChange();
    let preview: Preview;
    try {
      preview = readPreview(await this.deps.preview(String(request['path'])));
    } catch (error) {
      if (mine !== this.sequence) return;
      this.deps.report(error);
      this.running = false;
      this.checking = false;
      this.deps.onChange();
      return;
    }
    if (mine !== this.sequence) {
      void this.deps.discard(preview.id).catch(() => {});
      return;
    }
    if (preview.requiresConfirmation) {
      this.pending = { preview, request };
      this.checking = false;
      this.deps.onChange();
      return;
    }
    await this.run(preview, request, preview.speedFactor, false, mine);
  }

  async confirm(tempo: number): Promise<void> {
    const pending = this.pending;
    if (pending === null) return;
    this.pending = null;
    this.checking = true;
    this.deps.onChange();
    await this.run(pending.preview, pending.request, tempo, true, this.sequence);
  }

  cancel(): void {
    this.sequence++;
    const pending = this.pending;
    if (pending !== null) void this.deps.discard(pending.preview.id).catch((e) => this.deps.report(e));
    this.pending = null;
    this.running = false;
    this.checking = false;
    this.deps.onChange();
  }

  private async run(preview: Preview, request: Record<string, unknown>, tempo: number, confirmed: boolean, mine: number): Promise<void> {
    const full: Record<string, unknown> = { ...request, previewId: preview.id, confirmed };
    if (typeof request['recording'] === 'object' && request['recording'] !== null) {
      full['recording'] = { ...(request['recording'] as Record<string, unknown>), speedFactor: tempo };
    }
    try {
      await this.deps.importFile(full);
    } catch (error) {
      this.deps.report(error);
    }
    await this.deps.discard(preview.id).catch((e) => this.deps.report(e));
    if (mine === this.sequence) {
      this.running = false;
      this.checking = false;
      this.deps.onChange();
    }
  }
}
