// Errors of the network layer that callers tell apart by name.

import { NETWORK_ERROR_CODES } from '../errors/errorTexts';

export const TIMEOUT_MESSAGE = 'Netzwerkaufruf überschritt das Zeitlimit';

export class TimeoutError extends Error {
  readonly code = 'timeout';
  constructor() {
    super(TIMEOUT_MESSAGE);
    this.name = 'TimeoutError';
  }
}

/** Failures worth another attempt: aborts by the attempt timer, time-outs, unreachable networks. */
export function isRetryableFailure(error: unknown): boolean {
  if (error instanceof TypeError) return true;
  if (typeof error !== 'object' || error === null) return false;
  const { name, code } = error as { name?: unknown; code?: unknown };
  if (name === 'AbortError' || name === 'TimeoutError') return true;
  return typeof code === 'string' && NETWORK_ERROR_CODES.includes(code);
}
