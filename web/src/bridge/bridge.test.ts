// The bridge over a scripted WebSocket: queueing, reply correlation, errors, events, reconnects.
import { describe, expect, it } from 'vitest';
import { BROWSER_ONLY, createBridge, type Bridge } from './bridge';
import { openNativeChannel, nativeChannel } from './browser';
import { CONNECTION_LOST, type BridgeEvent } from './connection';
import { FakeEnv, flush } from './fakeEnv.test-support';

/** Records how a promise settled, without letting a rejection go unhandled. */
function track<T>(promise: Promise<T>): { state: string; value?: T; error?: unknown } {
  const result: { state: string; value?: T; error?: unknown } = { state: 'pending' };
  promise.then(
    (value) => Object.assign(result, { state: 'resolved', value }),
    (error: unknown) => Object.assign(result, { state: 'rejected', error }),
  );
  return result;
}

function connected(label = 'chat-1'): { env: FakeEnv; bridge: Bridge } {
  const env = new FakeEnv('#orvi-token=ab12');
  const bridge = createBridge(env);
  env.socket.hello(label);
  return { env, bridge };
}

describe('outside the app', () => {
  it('rejects every command, listens to nothing and opens no socket', async () => {
    const env = new FakeEnv('');
    const bridge = createBridge(env);
    expect(bridge.insideShell()).toBe(false);
    expect(bridge.state()).toBe('outside');
    await expect(bridge.invoke('app_metadata')).rejects.toBe(BROWSER_ONLY);
    const unlisten = await bridge.listen('settings-changed', () => {});
    expect(typeof unlisten).toBe('function');
    unlisten();
    await expect(bridge.windowLabel()).resolves.toBeNull();
    expect(bridge.isControllerWindow()).toBe(false);
    expect(env.sockets).toHaveLength(0);
  });
});

describe('inside the desktop app', () => {
  it("talks over the web view's channel without a token and gets its label from the app", async () => {
    const posted: string[] = [];
    let deliver: (text: string) => void = () => {};
    const scope = { __orviNative: { post: (t: string) => posted.push(t), attach: (fn: (t: string) => void) => (deliver = fn) } };
    const channel = nativeChannel(scope);
    expect(channel).not.toBeNull();
    expect(nativeChannel({ __orviNative: { post: () => {} } })).toBeNull();
    const env = new FakeEnv('');
    const bridge = createBridge({ ...env, location: env.location, native: true, openSocket: openNativeChannel(channel!) });
    expect(bridge.insideShell()).toBe(true);
    expect(posted).toEqual(['{"type":"open"}']);
    const version = bridge.invoke('app_version');
    deliver('{"type":"hello","label":"pill"}');
    await flush();
    expect(bridge.isPillWindow()).toBe(true);
    expect(JSON.parse(posted[1] as string)).toEqual({ type: 'invoke', id: 1, cmd: 'app_version', args: {} });
    deliver('{"type":"reply","id":1,"ok":true,"value":"2.1.0"}');
    await expect(version).resolves.toBe('2.1.0');
  });

  it('asks to open the channel again while the app has not greeted it', async () => {
    const posted: string[] = [];
    let deliver: (text: string) => void = () => {};
    const waits: Array<{ fn: () => void; ms: number }> = [];
    const timers = { set: (fn: () => void, ms: number) => void waits.push({ fn, ms }) };
    const channel = nativeChannel({ __orviNative: { post: (t: string) => posted.push(t), attach: (fn: (t: string) => void) => (deliver = fn) } });
    const env = new FakeEnv('');
    const bridge = createBridge({ ...env, location: env.location, native: true, openSocket: openNativeChannel(channel!, timers) });
    const version = bridge.invoke('app_version');
    expect(posted).toEqual(['{"type":"open"}']);
    expect(waits.map((w) => w.ms)).toEqual([5000]);
    waits.shift()!.fn();
    waits.shift()!.fn();
    expect(posted).toEqual(['{"type":"open"}', '{"type":"open"}', '{"type":"open"}']);
    deliver('{"type":"hello","label":"main"}');
    await flush();
    expect(JSON.parse(posted[3] as string)).toEqual({ type: 'invoke', id: 1, cmd: 'app_version', args: {} });
    // Greeted: the waiting retry asks no more.
    waits.shift()!.fn();
    expect(posted).toHaveLength(4);
    expect(waits).toHaveLength(0);
    deliver('{"type":"reply","id":1,"ok":true,"value":"2.1.0"}');
    await expect(version).resolves.toBe('2.1.0');
  });
});

describe('connecting', () => {
  it('opens the command channel of its own host with the token', () => {
    const env = new FakeEnv('#orvi-token=a%2Bb');
    createBridge(env);
    expect(env.sockets.map((s) => s.url)).toEqual(['ws://127.0.0.1:40123/ipc?token=a%2Bb']);
    expect(env.replaced).toEqual(['/index.html']);
  });

  it('queues calls made before hello and sends them in order once greeted', async () => {
    const env = new FakeEnv('#orvi-token=ab12');
    const bridge = createBridge(env);
    const label = track(bridge.windowLabel());
    void bridge.invoke('app_metadata');
    void bridge.emit('ping', { n: 1 });
    void bridge.invoke('diagnostics_log_frontend', { source: 'info', message: 'x' });
    expect(env.socket.sent).toEqual([]);
    expect(bridge.currentWindowLabel()).toBeNull();

    env.socket.hello('main');
    await flush();
    expect(env.socket.sent).toEqual([
      { type: 'invoke', id: 1, cmd: 'app_metadata', args: {} },
      { type: 'emit', id: 2, event: 'ping', payload: { n: 1 } },
      { type: 'invoke', id: 3, cmd: 'diagnostics_log_frontend', args: { source: 'info', message: 'x' } },
    ]);
    expect(label.value).toBe('main');
    expect(bridge.state()).toBe('connected');
    expect([bridge.isControllerWindow(), bridge.isPillWindow()]).toEqual([true, false]);
  });

  it.each([
    ['main', true, false],
    ['pill', false, true],
    ['chat-3', false, false],
  ])('window %s: controller %s, pill %s', (label, controller, pill) => {
    const { bridge } = connected(label);
    expect(bridge.currentWindowLabel()).toBe(label);
    expect(bridge.isControllerWindow()).toBe(controller);
    expect(bridge.isPillWindow()).toBe(pill);
  });
});

describe('replies', () => {
  it('settles each call by its own id, in whatever order the replies come', async () => {
    const { env, bridge } = connected();
    const calls = ['a', 'b', 'c'].map((cmd) => track(bridge.invoke(cmd)));
    const ids = env.socket.sent.map((m) => m['id'] as number);
    expect(new Set(ids).size).toBe(3);
    env.socket.deliver({ type: 'reply', id: ids[2], ok: true, value: 'C' });
    env.socket.deliver({ type: 'reply', id: 999, ok: true, value: 'stray' });
    env.socket.deliver({ type: 'reply', id: ids[0], ok: false, error: 'A failed' });
    await flush();
    expect(calls.map((c) => c.state)).toEqual(['rejected', 'pending', 'resolved']);
    env.socket.deliver({ type: 'reply', id: ids[1], ok: true, value: { version: '2.1.0' } });
    // A second reply for a settled id changes nothing.
    env.socket.deliver({ type: 'reply', id: ids[2], ok: true, value: 'again' });
    await flush();
    expect(calls.map((c) => c.value ?? c.error)).toEqual(['A failed', { version: '2.1.0' }, 'C']);
  });

  it.each([
    ['a text', 'command no_such_command not found'],
    ['an error record', { code: 'settings_conflict', message: 'Konflikt', retryable: false }],
    ['null', null],
  ])('passes %s error value on unchanged', async (_name, error) => {
    const { env, bridge } = connected();
    const call = bridge.invoke('x');
    env.socket.deliver({ type: 'reply', id: 1, ok: false, error });
    const rejection: unknown = await call.then(
      () => 'resolved',
      (e: unknown) => e,
    );
    expect(rejection).toEqual(error);
    expect(rejection).not.toBeInstanceOf(Error);
  });

  it('ignores messages it does not understand and stays connected', async () => {
    const { env, bridge } = connected();
    const call = track(bridge.invoke('x'));
    for (const junk of ['not json', '[1]', { type: 'mystery' }, { type: 'reply', id: '1', ok: true }]) {
      env.socket.deliver(junk);
    }
    env.socket.deliver({ type: 'reply', id: 1, ok: true });
    await flush();
    expect(call).toEqual({ state: 'resolved', value: null });
    expect(bridge.state()).toBe('connected');
  });
});

describe('events', () => {
  it('reach the listeners of their name until unlistened; a throwing handler spares the rest', async () => {
    const { env, bridge } = connected();
    const seen: string[] = [];
    const record = (tag: string) => (e: BridgeEvent) => void seen.push(`${tag}:${e.event}:${JSON.stringify(e.payload)}`);
    const unlistenA1 = await bridge.listen('a', record('a1'));
    await bridge.listen('a', () => {
      throw new Error('handler broke');
    });
    await bridge.listen('a', record('a2'));
    await bridge.listen('b', record('b'));

    env.socket.deliver({ type: 'event', event: 'a', payload: { n: 1 } });
    env.socket.deliver({ type: 'event', event: 'c', payload: 1 });
    unlistenA1();
    unlistenA1();
    env.socket.deliver({ type: 'event', event: 'a' });
    env.socket.deliver({ type: 'event', event: 'b', payload: 'x' });
    expect(seen).toEqual(['a1:a:{"n":1}', 'a2:a:{"n":1}', 'a2:a:null', 'b:b:"x"']);
    expect(env.handlerErrors).toHaveLength(2);
  });

  it("act on the app's own events only; a page's copy passes for events pages may send", async () => {
    const { env, bridge } = connected();
    const seen: string[] = [];
    for (const name of ['settings-changed', 'auth-session-changed', 'deep-link-opened', 'factory-reset', 'e2e:note']) {
      await bridge.listen(name, (e) => void seen.push(`${e.event}<${e.sender ?? 'app'}`));
    }
    const deliveries: Array<[string, string | undefined]> = [
      ['settings-changed', 'pill'],
      ['settings-changed', 'chat-1'],
      ['auth-session-changed', 'pill'],
      ['deep-link-opened', 'chat-2'],
      ['factory-reset', 'pill'],
      ['factory-reset', 'chat-3'],
      ['factory-reset', 'main'],
      ['e2e:note', 'pill'],
      ['settings-changed', undefined],
      ['auth-session-changed', undefined],
      ['deep-link-opened', undefined],
    ];
    for (const [event, sender] of deliveries) {
      env.socket.deliver(sender === undefined ? { type: 'event', event, payload: {} } : { type: 'event', event, payload: {}, sender });
    }
    // A sender that is not a label makes the message unreadable, so it is not taken as the app's.
    env.socket.deliver({ type: 'event', event: 'settings-changed', payload: {}, sender: null });
    expect(seen).toEqual([
      'factory-reset<chat-3',
      'factory-reset<main',
      'e2e:note<pill',
      'settings-changed<app',
      'auth-session-changed<app',
      'deep-link-opened<app',
    ]);
  });

  it('emits to all windows or to one, settled by the answer of the app', async () => {
    const { env, bridge } = connected();
    const all = track(bridge.emit('factory-reset'));
    const one = track(bridge.emitTo('main', 'ping', { n: 2 }));
    await flush();
    expect(env.socket.sent).toEqual([
      { type: 'emit', id: 1, event: 'factory-reset', payload: null },
      { type: 'emit', id: 2, event: 'ping', payload: { n: 2 }, target: 'main' },
    ]);
    expect([all.state, one.state]).toEqual(['pending', 'pending']);
    const refusal = 'emit refused: the window main has not yet read the events this window sent it';
    env.socket.deliver({ type: 'reply', id: 1, ok: true, value: null });
    env.socket.deliver({ type: 'reply', id: 2, ok: false, error: refusal });
    await flush();
    expect(all).toEqual({ state: 'resolved', value: undefined });
    expect(one).toEqual({ state: 'rejected', error: refusal });
  });
});

describe('losing the connection', () => {
  it('rejects sent and queued calls, resends nothing and reconnects with backoff', async () => {
    const env = new FakeEnv('#orvi-token=ab12');
    const bridge = createBridge(env);
    const queued = track(bridge.invoke('before_hello'));
    env.socket.drop();
    await flush();
    expect(queued).toEqual({ state: 'rejected', error: CONNECTION_LOST });
    expect(bridge.state()).toBe('disconnected');

    // Failed attempts back off; a hello resets the delay.
    expect(env.fireTimers()).toEqual([250]);
    env.socket.drop();
    expect(env.fireTimers()).toEqual([500]);
    const first = env.socket;
    first.hello('chat-1');
    const sent = track(bridge.invoke('in_flight'));
    const emitted = track(bridge.emit('e'));
    const events: unknown[] = [];
    await bridge.listen('tick', (e) => void events.push(e.payload));
    first.deliver({ type: 'reply', id: first.sent[1]?.['id'], ok: true, value: null });
    await flush();
    expect(emitted.state).toBe('resolved');

    first.drop();
    const whileDown = track(bridge.invoke('while_down'));
    await flush();
    expect(sent).toEqual({ state: 'rejected', error: CONNECTION_LOST });
    expect(whileDown.state).toBe('pending');
    expect(env.fireTimers()).toEqual([250]);

    const second = env.socket;
    // The old socket is dead to the page even if something still arrives on it.
    first.deliver({ type: 'reply', id: 3, ok: true, value: 'late' });
    first.deliver({ type: 'event', event: 'tick', payload: 'old' });
    second.hello('chat-1');
    second.deliver({ type: 'event', event: 'tick', payload: 'new' });
    await flush();
    expect(second.sent.map((m) => m['cmd'])).toEqual(['while_down']);
    expect(events).toEqual(['new']);
    second.deliver({ type: 'reply', id: second.sent[0]?.['id'], ok: true, value: 'ok' });
    await flush();
    expect(whileDown).toEqual({ state: 'resolved', value: 'ok' });
    expect(bridge.currentWindowLabel()).toBe('chat-1');
  });

  it('treats a socket that throws on send as closed', async () => {
    const { env, bridge } = connected();
    env.socket.send = () => {
      throw new Error('gone');
    };
    const call = track(bridge.invoke('x'));
    const emitted = track(bridge.emit('e'));
    await flush();
    expect(call).toEqual({ state: 'rejected', error: CONNECTION_LOST });
    expect(emitted.state).toBe('pending');
    expect(env.socket.closed).toBe(true);
    expect(env.scheduled).toHaveLength(1);
  });
});
