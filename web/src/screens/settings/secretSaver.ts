// When the secret field saves: the trimmed value 500 ms after the last keystroke, on leaving
// the field, and at once on paste. An empty value or the value saved last is not saved again.

export const SECRET_SAVE_DELAY_MS = 500;

export interface SecretSaverDeps {
  save(value: string): Promise<void>;
  onSaved(): void;
  onFailed(error: unknown): void;
  setTimer(fn: () => void, ms: number): unknown;
  clearTimer(handle: unknown): void;
}

export interface SecretSaver {
  typed(value: string): void;
  blurred(): void;
  pasted(value: string): void;
  dispose(): void;
}

export function createSecretSaver(deps: SecretSaverDeps): SecretSaver {
  let current = '';
  let lastSaved: string | null = null;
  let timer: unknown = null;
  let live = true;

  const cancel = () => {
    if (timer !== null) deps.clearTimer(timer);
    timer = null;
  };
  const flush = () => {
    cancel();
    const value = current.trim();
    if (value === '' || value === lastSaved) return;
    lastSaved = value;
    deps.save(value).then(
      () => live && deps.onSaved(),
      (error: unknown) => {
        if (lastSaved === value) lastSaved = null;
        if (live) deps.onFailed(error);
      },
    );
  };
  return {
    typed(value) {
      current = value;
      cancel();
      timer = deps.setTimer(flush, SECRET_SAVE_DELAY_MS);
    },
    blurred: flush,
    pasted(value) {
      current = value;
      flush();
    },
    dispose() {
      live = false;
      cancel();
    },
  };
}
