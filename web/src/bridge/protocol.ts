// Messages of the command channel between a page and the app: parsing of what the app sends
// and encoding of what the page sends. Pure functions, no state.

export type ServerMessage =
  | { type: 'hello'; label: string }
  | { type: 'reply'; id: number; ok: true; value: unknown }
  | { type: 'reply'; id: number; ok: false; error: unknown }
  | { type: 'event'; event: string; payload: unknown };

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
    case 'event':
      return typeof data['event'] === 'string'
        ? { type: 'event', event: data['event'], payload: data['payload'] ?? null }
        : null;
    default:
      return null;
  }
}

export function encodeInvoke(id: number, cmd: string, args: Record<string, unknown>): string {
  return JSON.stringify({ type: 'invoke', id, cmd, args });
}

export function encodeEmit(event: string, payload: unknown, target: string | null): string {
  const message: Record<string, unknown> = { type: 'emit', event, payload: payload ?? null };
  if (target !== null) message['target'] = target;
  return JSON.stringify(message);
}
