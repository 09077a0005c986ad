// The live cards' small rules: the level smoothing of the meter, the stage of a working run and
// the elapsed time.

export const BARS = 16;

export type Step = 'prepare' | 'trim' | 'upload' | 'transcribe';

/** The step of a working run: `stageStep` when given, else from the stage text. */
export function stepOf(stageStep: unknown, stage: unknown): Step {
  if (stageStep === 'prepare' || stageStep === 'trim' || stageStep === 'upload' || stageStep === 'transcribe') return stageStep;
  const s = typeof stage === 'string' ? stage.toLowerCase() : '';
  if (['prepare', 'decode', 'import'].some((w) => s.includes(w))) return 'prepare';
  if (s.includes('trim') || s.includes('kürz')) return 'trim';
  if (s.includes('upload')) return 'upload';
  if (['asr', 'transcri', 'chunk', 'part', 'model'].some((w) => s.includes(w))) return 'transcribe';
  return 'upload';
}

export const STEP_KEYS: Record<Step, string> = {
  prepare: 'typingStepPrepare',
  trim: 'typingStepTrim',
  upload: 'typingStepUpload',
  transcribe: 'typingStepTranscribe',
};

const clamp01 = (v: number) => (Number.isFinite(v) ? Math.max(0, Math.min(1, v)) : 0);

/** One smoothing step per bar: 0.7 of the old value plus 0.3 of the new (both within 0..1). */
export function smoothLevels(previous: readonly number[], incoming: readonly unknown[]): number[] {
  const out: number[] = [];
  for (let i = 0; i < BARS; i++) {
    const next = clamp01(Number(incoming[i] ?? 0));
    out.push(0.7 * clamp01(previous[i] ?? 0) + 0.3 * next);
  }
  return out;
}

/** The drawn height of a bar (0..1). */
export const barHeight = (value: number): number => Math.pow(clamp01(value), 0.7);

export function elapsed(ms: number): string {
  const s = Math.max(0, Math.floor(ms / 1000));
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`;
}
