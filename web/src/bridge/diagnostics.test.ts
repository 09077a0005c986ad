// Diagnostics records: texts, forwarding of console and page errors, and the recursion guard.
import { describe, expect, it } from 'vitest';
import {
  installErrorForwarding,
  logFrontendDiagnostics,
  renderConsoleArguments,
  renderPageError,
  type FrontendLogSource,
  type PageErrorLike,
} from './diagnostics';

describe('record texts', () => {
  const cyclic: Record<string, unknown> = {};
  cyclic['self'] = cyclic;
  it.each([
    [[new TypeError('bad value')], 'TypeError: bad value'],
    [['saving failed', 42, { code: 'x' }, null], 'saving failed 42 {"code":"x"} null'],
    [[cyclic, undefined], '[object Object] undefined'],
  ])('console arguments %#', (args, text) => {
    expect(renderConsoleArguments(args)).toBe(text);
  });

  it.each<[PageErrorLike, string | null]>([
    [{ message: 'ResizeObserver loop completed with undelivered notifications.' }, null],
    [{ message: 'boom', filename: 'http://127.0.0.1:1/assets/main-abc.js', lineno: 3, colno: 7 }, 'boom @ main-abc.js:3:7'],
    [{ message: '', error: new Error('from error') }, 'Error: from error'],
    [{ message: 'no file' }, 'no file'],
  ])('page error %#', (event, text) => {
    expect(renderPageError(event)).toBe(text);
  });
});

function forwardingFixture(log: (source: FrontendLogSource, message: string) => Promise<void>) {
  const printed: unknown[][] = [];
  const fakeConsole = {
    warn: (...args: unknown[]) => void printed.push(['warn', ...args]),
    error: (...args: unknown[]) => void printed.push(['error', ...args]),
  };
  let pageError: (event: PageErrorLike) => void = () => {};
  let rejection: (reason: unknown) => void = () => {};
  installErrorForwarding(
    {
      console: fakeConsole,
      onPageError: (l) => (pageError = l),
      onUnhandledRejection: (l) => (rejection = l),
    },
    log,
  );
  return { console: fakeConsole, printed, pageError: (e: PageErrorLike) => pageError(e), rejection: (r: unknown) => rejection(r) };
}

describe('error forwarding', () => {
  it('keeps printing and sends one record per console call, page error and rejection', () => {
    const records: string[] = [];
    const f = forwardingFixture(async (source, message) => void records.push(`${source}|${message}`));
    f.console.warn('slow', 3);
    f.console.error('failed:', new Error('disk full'));
    f.pageError({ message: 'ResizeObserver loop limit exceeded' });
    f.pageError({ message: 'boom', filename: '/assets/x.js', lineno: 1, colno: 2 });
    f.rejection(new Error('lost'));
    expect(f.printed).toEqual([
      ['warn', 'slow', 3],
      ['error', 'failed:', new Error('disk full')],
    ]);
    expect(records).toEqual([
      'warn|slow 3',
      'error|failed: Error: disk full',
      'error|boom @ x.js:1:2',
      'error|Unhandled rejection: Error: lost',
    ]);
  });

  it('drops failed records and never forwards what logging itself prints', async () => {
    let calls = 0;
    const f = forwardingFixture((_source, message) => {
      calls++;
      f.console.error('logging failed for', message);
      if (message === 'sync') throw new Error('sync failure');
      return Promise.reject(new Error('async failure'));
    });
    f.console.error('first');
    f.console.warn('sync');
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(calls).toBe(2);
    expect(f.printed.map((p) => p.slice(0, 2))).toEqual([
      ['error', 'first'],
      ['error', 'logging failed for'],
      ['warn', 'sync'],
      ['error', 'logging failed for'],
    ]);
  });

  it('sends diagnostics_log_frontend and passes its failure on', async () => {
    const sent: unknown[] = [];
    await logFrontendDiagnostics(async (cmd, args) => void sent.push([cmd, args]), 'info', 'e2e');
    expect(sent).toEqual([['diagnostics_log_frontend', { source: 'info', message: 'e2e' }]]);
    await expect(logFrontendDiagnostics(() => Promise.reject('denied'), 'warn', 'x')).rejects.toBe('denied');
  });
});
