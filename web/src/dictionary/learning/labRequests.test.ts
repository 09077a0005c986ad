import { describe, expect, it, vi } from 'vitest';
import { CONTROLLER_UNAVAILABLE, LAB_REPLY_TIMEOUT_MS, createLabClient, serveLabRequests, type LabServer, type LabTransport } from './labRequests';
import type { OverviewStart } from './records';

/** Windows over one event bus; emits carry the sending window's label, as the core stamps it. */
function bus() {
  const handlers = new Map<string, Set<{ label: string; fn: (e: { payload: unknown; sender: string | null }) => void }>>();
  const windowOf = (label: string): LabTransport => ({
    listen: async (event, fn) => {
      const entry = { label, fn };
      if (!handlers.has(event)) handlers.set(event, new Set());
      handlers.get(event)!.add(entry);
      return () => handlers.get(event)!.delete(entry);
    },
    emitTo: async (target, event, payload) => {
      for (const h of handlers.get(event) ?? []) if (h.label === target) queueMicrotask(() => h.fn({ payload, sender: label }));
    },
  });
  return { windowOf, handlers };
}

function server(claim: OverviewStart | null = { runId: 'ov-2' }): LabServer & { claims: OverviewStart[] } {
  const claims: OverviewStart[] = [];
  return {
    claims,
    continuation: async (runId) => ({ runId, canStart: true }),
    failureRetries: async () => {
      throw new Error('Dictionary work belongs to the controller.');
    },
    continueOverview: async () => claim,
    runClaim: (c) => claims.push(c),
    now: () => '2026-05-01T10:00:00.000Z',
  };
}

const timers = { setTimeout: (fn: () => void, ms: number) => setTimeout(fn, ms), clearTimeout: (h: unknown) => clearTimeout(h as never) };

describe('lab requests', () => {
  it('carries the checks and a continuation to the controller and back', async () => {
    const b = bus();
    const s = server();
    await serveLabRequests(b.windowOf('main'), s);
    let n = 0;
    const ask = createLabClient(b.windowOf('chat-1'), timers, () => `r${++n}`);
    expect(await ask('continuation', 'de', 'ov-1')).toEqual({ runId: 'ov-1', canStart: true });
    await expect(ask('retries', 'de')).rejects.toThrow('Dictionary work belongs to the controller.');
    expect(await ask('continue', 'de', 'ov-1')).toEqual({ claimed: true, runId: 'ov-2' });
    expect(s.claims).toEqual([{ runId: 'ov-2' }]);
    expect(b.handlers.get('dictionary-lab-reply')!.size).toBe(0);
  });

  it('answers "not claimed" when the core gives no claim', async () => {
    const b = bus();
    const s = server(null);
    await serveLabRequests(b.windowOf('main'), s);
    const ask = createLabClient(b.windowOf('chat-2'), timers, () => 'x');
    expect(await ask('continue', 'en', 'ov-1')).toEqual({ claimed: false });
    expect(s.claims).toEqual([]);
  });

  it('ignores requests from windows other than application windows, and the lab then times out', async () => {
    vi.useFakeTimers();
    try {
      const b = bus();
      const s = server();
      const continuation = vi.spyOn(s, 'continuation');
      await serveLabRequests(b.windowOf('main'), s);
      const ask = createLabClient(b.windowOf('pill'), timers, () => 'p');
      const pending = ask('continuation', 'de', 'ov-1');
      const failed = expect(pending).rejects.toThrow(CONTROLLER_UNAVAILABLE);
      await vi.advanceTimersByTimeAsync(LAB_REPLY_TIMEOUT_MS);
      await failed;
      expect(continuation).not.toHaveBeenCalled();
    } finally {
      vi.useRealTimers();
    }
  });
});
