import { describe, expect, it } from 'vitest';
import type { Notice } from '../../notices/store';
import { createInstallController, type AppUpdate } from './appUpdate';
import { createUpdatesCard, installStatus } from './updatesCard';

function fakeUpdate(version: string, run: AppUpdate['downloadAndInstall'] = async () => undefined) {
  const update = {
    version,
    currentVersion: '2.1.0',
    date: null,
    body: '',
    closed: 0,
    downloadAndInstall: run,
    async close() {
      update.closed += 1;
    },
  };
  return update;
}

function card(answers: Array<AppUpdate | null | Error>) {
  const notices: Notice[] = [];
  const controller = createInstallController(() => {});
  const model = createUpdatesCard({
    check: async () => {
      const next = answers.shift();
      if (next instanceof Error) throw next;
      return next ?? null;
    },
    controller,
    notify: (n) => notices.push(n),
    texts: () => ({ updateUpToDate: 'up', updateCheckFailed: 'check failed', updateInstallFailed: 'install failed' }),
  });
  return { model, notices, controller };
}

describe('updates card', () => {
  it('holds a found update, replaces it with a newer one and releases it when up to date', async () => {
    const first = fakeUpdate('2.2.0');
    const second = fakeUpdate('2.3.0');
    const { model, notices } = card([first, second, null]);
    await model.checkNow();
    expect(model.state()).toEqual({ phase: 'available', update: first });
    await model.checkNow();
    expect(first.closed).toBe(1);
    expect(model.state().update).toBe(second);
    await model.checkNow();
    expect(second.closed).toBe(1);
    expect(model.state()).toEqual({ phase: 'idle', update: null });
    expect(notices.map((n) => [n.key, n.kind, n.text])).toEqual([['update-check', 'success', 'up']]);
  });

  it('keeps the held update after a failed check and reports the failure', async () => {
    const held = fakeUpdate('2.2.0');
    const { model, notices } = card([held, new Error('operation timed out')]);
    await model.checkNow();
    await model.checkNow();
    expect(model.state()).toEqual({ phase: 'available', update: held });
    expect(held.closed).toBe(0);
    expect(notices.at(-1)).toMatchObject({ key: 'update-check', kind: 'error', text: 'check failed' });
  });

  it('turns a refused install into a notice and stays available', async () => {
    const refused = fakeUpdate('2.2.0', async () => {
      throw new Error('signature verification failed: the package does not match its signature');
    });
    const { model, notices, controller } = card([refused]);
    await model.checkNow();
    await model.installNow();
    expect(controller.getAppUpdateInstallSnapshot().phase).toBe('failed');
    expect(model.state().phase).toBe('available');
    expect(notices.at(-1)).toMatchObject({ key: 'update-install', kind: 'error', text: 'install failed' });
  });

  it('releases the held update when it goes away, unless it is being installed', async () => {
    let finish = () => {};
    const installing = fakeUpdate('2.2.0', () => new Promise<void>((resolve) => (finish = resolve)));
    const { model } = card([installing]);
    await model.checkNow();
    const install = model.installNow();
    model.dispose();
    expect(installing.closed).toBe(0);
    await new Promise((r) => setTimeout(r, 0));
    finish();
    await install;
  });

  it('words the install status', () => {
    const texts = { updateDownloading: 'Downloading update…', updateInstalling: 'Installing' };
    const u = fakeUpdate('2.2.0');
    expect(installStatus({ phase: 'downloading', update: u, downloaded: 512, total: 2048 }, texts)).toEqual({
      text: 'Downloading update… 25%',
      percent: 25,
    });
    expect(installStatus({ phase: 'downloading', update: u, downloaded: 512, total: null }, texts)).toEqual({
      text: 'Downloading update…',
      percent: null,
    });
    expect(installStatus({ phase: 'installing', update: u, downloaded: 0, total: null }, texts)?.text).toBe('Installing');
    expect(installStatus({ phase: 'idle', update: null, downloaded: 0, total: null }, texts)).toBeNull();
  });
});
