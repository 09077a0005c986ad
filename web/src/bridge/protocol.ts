// Messages of the command channel between a page and the app: parsing of what the app sends
// and encoding of what the page sends. Pure functions, no state.

export type ServerMessage =
  | { type: 'hello'; label: string }
  | { type: 'reply'; id: number; ok: true; value: unknown }
  | { type: 'reply'; id: number; ok: false; error: unknown }
  | { type: 'event'; event: string; payload: unknown; sender: string | null };

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

/** Parses one text frame from the app; null for anything that is not a known message. */
export function parseServerMessage(text: string): ServerMessage | null {
  let data: unknown;
  try {
    data = JSON.parse(text);
  } catch {
    return null;
  }
  if (!isRecord(data)) return null;
  switch (data['type']) {
    case 'hello':
      return typeof data['label'] === 'string' ? { type: 'hello', label: data['label'] } : null;
    case 'reply': {
      const id = data['id'];
      if (typeof id !== 'number' || !Number.isInteger(id)) return null;
      if (data['ok'] === true) return { type: 'reply', id, ok: true, value: data['value'] ?? null };
      if (data['ok'] === false) return { type: 'reply', id, ok: false, error: data['error'] ?? null };
      return null;
    }
    case 'event': {
      if (typeof data['event'] !== 'string') return null;
      // A page's emit arrives with the sending window's label; the app's own events carry none.
      const sender = data['sender'];
      if (sender !== undefined && typeof sender !== 'string') return null;
      return { type: 'event', event: data['event'], payload: data['payload'] ?? null, sender: sender ?? null };
    }
    default:
      return null;
  }
}

/**
 * Events only the app sends: a copy a page emitted under one of these names is not acted on,
 * since its receivers change stored state, follow links or start work on it.
 */
export const APP_ONLY_EVENTS: ReadonlySet<string> = new Set([
  'settings-changed',
  'auth-session-changed',
  'deep-link-opened',
  'native-drop',
  'shortcut-captured',
  'dictation:state',
  'dictation:action',
  'dictation:action-preview',
  'typing-action-completed',
  'transcribe:done',
  'dictations-changed',
  'dictionary-pass-request',
  'dictionary-work-ready',
  'local-models-changed',
  'linux-platform-capabilities-changed',
  'retention-nudge-opened',
  'pill:state',
  'pill:appearance',
  'pill:levels',
  'pill:hidden',
]);

const isApplicationWindow = (label: string): boolean => label === 'main' || label.startsWith('chat-');

/** Whether an event is acted on: the app's always, a page's unless the app alone sends it. */
export function eventAccepted(event: string, sender: string | null): boolean {
  if (sender === null) return true;
  if (APP_ONLY_EVENTS.has(event)) return false;
  // The reset is run by an application window; the others only follow it.
  if (event === 'factory-reset') return isApplicationWindow(sender);
  return true;
}

export function encodeInvoke(id: number, cmd: string, args: Record<string, unknown>): string {
  return JSON.stringify({ type: 'invoke', id, cmd, args });
}

/** An emit with an id is answered like a call: resolved once the app passed it on, rejected when a receiver cannot take it yet. */
export function encodeEmit(id: number, event: string, payload: unknown, target: string | null): string {
  const message: Record<string, unknown> = { type: 'emit', id, event, payload: payload ?? null };
  if (target !== null) message['target'] = target;
  return JSON.stringify(message);
}

/** Files dropped on the page, reported to the headless shell as the window's drop. */
export function encodeDrop(paths: readonly string[]): string {
  return JSON.stringify({ type: 'drop', paths });
}
