// Bridge operations: argument records, the shared capabilities request, the speed tag and the
// shortcut registration record.
import { describe, expect, it } from 'vitest';
import { createOperations, hotkeyArgs, recordingSpeed } from './operations';

function fakeCore(answers: Record<string, () => Promise<unknown>> = {}) {
  const sent: Array<[string, unknown]> = [];
  const core = {
    invoke: <T>(cmd: string, args: Record<string, unknown> = {}) => {
      sent.push([cmd, args]);
      return (answers[cmd]?.() ?? Promise.resolve(null)) as Promise<T>;
    },
    listen: () => Promise.resolve(() => {}),
    emit: () => Promise.resolve(),
  };
  return { sent, ops: createOperations(core) };
}

describe('operations', () => {
  it('send exactly their argument keys, twice when called twice', async () => {
    const { sent, ops } = fakeCore();
    await Promise.all([ops.getAppMetadata(), ops.getAppMetadata()]);
    await ops.typingSettingsSave({ a: 1 }, { a: 2 });
    await ops.setAuthSession(null);
    await ops.setAuthSession({ sub: 'x' });
    await ops.startBackgroundMaintenance(null);
    await ops.discardPendingDeepLinks(['orvityping://auth?code=x']);
    await ops.openExternalUrl('https://example.org/');
    expect(sent).toEqual([
      ['app_metadata', {}],
      ['app_metadata', {}],
      ['typing_settings_save', { base: { a: 1 }, value: { a: 2 } }],
      ['set_auth_session', { value: '' }],
      ['set_auth_session', { value: '{"sub":"x"}' }],
      ['start_background_maintenance', { retentionDays: null, protectUnexportedLab: false }],
      ['discard_pending_deep_links', { urls: ['orvityping://auth?code=x'] }],
      ['open_external_url', { url: 'https://example.org/' }],
    ]);
  });

  // Each answer and each refusal reaches the caller as the core gave it.
  it.each([
    ['microphoneAvailable', 'microphone_available', false],
    ['openAudioFolder', 'open_audio_folder', null],
    ['getLinuxInsertionPermission', 'get_linux_insertion_permission', { state: 'unavailable' }],
    ['requestLinuxInsertionPermission', 'request_linux_insertion_permission', { state: 'granted' }],
    ['revokeLinuxInsertionPermission', 'revoke_linux_insertion_permission', { state: 'unavailable' }],
    ['updateLinuxPortal', 'update_linux_portal', null],
    ['setUpTrayIcon', 'set_up_tray_icon', null],
  ] as const)('%s invokes %s without arguments and passes its answer on', async (name, command, answer) => {
    let refusal: unknown = null;
    const { sent, ops } = fakeCore({ [command]: () => (refusal === null ? Promise.resolve(answer) : Promise.reject(refusal)) });
    expect(await ops[name]()).toEqual(answer);
    refusal = 'This desktop always shows the tray icon.';
    await expect(ops[name]()).rejects.toBe(refusal);
    refusal = { code: 'unsupported', message: 'not here', retryable: false };
    await expect(ops[name]()).rejects.toEqual(refusal);
    expect(sent).toEqual([[command, {}], [command, {}], [command, {}]]);
  });

  it('share the first capabilities request and forget a failed one', async () => {
    let fail = true;
    const { sent, ops } = fakeCore({
      platform_capabilities: () => (fail ? Promise.reject('not yet') : Promise.resolve({ primaryModifier: 'ctrl' })),
    });
    await expect(Promise.all([ops.getPlatformCapabilities(), ops.getPlatformCapabilities()])).rejects.toBe('not yet');
    fail = false;
    expect(await ops.getPlatformCapabilities()).toEqual({ primaryModifier: 'ctrl' });
    await ops.getPlatformCapabilities();
    expect(sent.filter(([cmd]) => cmd === 'platform_capabilities')).toHaveLength(2);
    await ops.refreshPlatformCapabilities();
    expect(sent.filter(([cmd]) => cmd === 'platform_capabilities')).toHaveLength(3);
  });
});

describe('recordingSpeed', () => {
  const ogg = (comment: string) => new TextEncoder().encode(`OggS\0\u0001OpusHead....OggS\0OpusTags\u0008\0\0\0${comment}`);
  it.each([
    ['ORVI_SPEED=1.25', 1.25],
    ['ORVI_SPEED=2', 2],
    ['ORVI_SPEED=2.5', 1],
    ['ORVI_SPEED=0.9', 1],
    ['TITLE=x', 1],
  ])('%s gives %s', (tag, speed) => {
    expect(recordingSpeed(ogg(tag))).toBe(speed);
  });
  it('needs the comment header', () => {
    expect(recordingSpeed(new TextEncoder().encode('ORVI_SPEED=1.4 without tags'))).toBe(1);
  });
});

describe('hotkeyArgs', () => {
  it('builds the registration record from the settings', () => {
    const settings = {
      shortcuts: { showWindow: { accelerator: 'Alt+5' } },
      recording: { accelerator: 'CmdOrCtrl+Space', mode: 'toggle', speedFactor: 3 },
      general: { soundEnabled: true, soundStyle: 'clean', soundVolume: 60 },
      lab: { adaptiveStopTail: true, mockTranscriptionDelayMs: 1200, artificialError: false, keepTrimmedAudio: false },
      history: { saveAudio: true },
    };
    expect(hotkeyArgs(settings, 1, true)).toEqual({
      showWindowAccelerator: 'Alt+5',
      recordingAccelerator: 'CmdOrCtrl+Space',
      recording: {
        accelerator: 'CmdOrCtrl+Space',
        mode: 'toggle',
        speedFactor: 1,
        adaptiveStopTail: true,
        soundEnabled: true,
        soundStyle: 'clean',
        soundVolume: 60,
      },
      transcription: { mockTranscription: true, mockDelayMs: 1200, artificialError: false, keepTrimmedAudio: false },
      saveAudio: true,
    });
  });
});

describe('audioSourceSpeed', () => {
  it('reads only the head of the file and answers 1 for failures', async () => {
    const { audioSourceSpeed } = await import('./operations');
    let pulled = 0;
    let cancelled = false;
    const head = new TextEncoder().encode('OggS..OpusTags....ORVI_SPEED=1.4');
    const body = new ReadableStream<Uint8Array>({
      pull(controller) {
        pulled++;
        controller.enqueue(pulled === 1 ? head : new Uint8Array(4096));
        if (pulled > 10) controller.close();
      },
      cancel() {
        cancelled = true;
      },
    });
    expect(await audioSourceSpeed('asset://x', async () => new Response(body))).toBe(1.4);
    expect(cancelled).toBe(true);
    expect(pulled).toBeLessThanOrEqual(3);
    expect(await audioSourceSpeed('asset://x', async () => new Response('x', { status: 404 }))).toBe(1);
    expect(await audioSourceSpeed('asset://x', () => Promise.reject(new TypeError('gone')))).toBe(1);
  });
});
