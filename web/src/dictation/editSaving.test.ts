import { describe, expect, it } from 'vitest';
import { EditSaving } from './editSaving';

function setup(reported: Record<string, unknown> = {}) {
  const calls: string[] = [];
  const answers: Array<() => void> = [];
  const saving = new EditSaving({
    updateText: (id, text) => {
      calls.push(`update ${id} ${text}`);
      return new Promise((resolve) => answers.push(() => resolve(true)));
    },
    finishEdit: async (id) => void calls.push(`finish ${id}`),
    pendingEdits: async () => reported,
    notify: () => {},
    dismiss: () => {},
  });
  const answerNext = async () => {
    answers.shift()?.();
    for (let i = 0; i < 5; i++) await Promise.resolve();
  };
  return { saving, calls, answerNext };
}

describe('edit saving', () => {
  it('sends one text of a dictation at a time, the newest of those typed meanwhile, and finishes after them', async () => {
    const { saving, calls, answerNext } = setup();
    const first = saving.save('A', 'E');
    void saving.save('A', 'En');
    void saving.save('A', 'End');
    void saving.save('B', 'other');
    const finished = saving.finish('A');
    expect(calls).toEqual(['update A E', 'update B other']);
    await answerNext();
    expect(calls).toEqual(['update A E', 'update B other', 'update A End']);
    await answerNext();
    await answerNext();
    await first;
    await finished;
    expect(calls).toEqual(['update A E', 'update B other', 'update A End', 'finish A']);
    expect(saving.pendingText('A')).toBe('End');
  });

  it('keeps a text still on its way when the core reports an older one', async () => {
    const reported: Record<string, unknown> = { A: { text: 'E' } };
    const { saving, answerNext } = setup(reported);
    void saving.save('A', 'E');
    void saving.save('A', 'En');
    await saving.refresh();
    expect(saving.pendingText('A')).toBe('En');
    await answerNext();
    await answerNext();
    reported['A'] = { text: 'En' };
    await saving.refresh();
    expect(saving.pendingText('A')).toBe('En');
  });
});
