// The text-action repair: built-in actions, custom prompts and the two chip lists.
import { describe, expect, it } from 'vitest';
import { repairSettings } from './defaults';
import { defaultActionPrompt } from './prompts';
import { keepCustomPrompt, repairTextActions, type TextAction } from './textActions';

const EARLIER_SHORTEN =
  'Shorten this to its essential statements. Drop everything that carries no information.';
const all = (extra: Partial<TextAction> = {}) =>
  ['improve', 'shorten', 'professional', 'joke'].map((id, i) => ({ id, enabled: i < 3, dictationOrder: i, ...extra }));

describe('text actions', () => {
  it('keeps custom prompts and replaces empty or earlier built-in ones', () => {
    expect(keepCustomPrompt('shorten', `  ${EARLIER_SHORTEN} `)).toBe(defaultActionPrompt('shorten'));
    expect(keepCustomPrompt('shorten', '   ')).toBe(defaultActionPrompt('shorten'));
    expect(keepCustomPrompt('shorten', 7)).toBe(defaultActionPrompt('shorten'));
    expect(keepCustomPrompt('shorten', 'Mine.')).toBe('Mine.');
    expect(defaultActionPrompt('shorten')).not.toBe('');
  });

  it('rebuilds the four actions: unknown ids dropped, the last entry of an id wins, labels trimmed', () => {
    const actions = repairTextActions([
      { id: 'summarize', enabled: true },
      { id: 'joke', enabled: true, label: 'old' },
      { id: 'joke', enabled: false, label: '  Fun  ', dictationOrder: -1 },
      { id: 'improve', label: '   ' },
    ]);
    expect(actions.map((a) => a.id)).toEqual(['joke', 'improve', 'shorten', 'professional']);
    expect(actions[0]).toMatchObject({ enabled: false, selectionEnabled: false, label: 'Fun' });
    expect('label' in actions[1]!).toBe(false);
  });

  it('takes the stored list of a version 9 document and derives the lists of older ones', () => {
    const v9 = repairSettings({ version: 9, textActions: all(), actionLists: { dictation: ['joke'], selection: [] } });
    expect(v9['actionLists']).toEqual({ dictation: ['joke'], selection: [] });
    const joke = (v9['textActions'] as TextAction[]).find((a) => a.id === 'joke');
    expect(joke).toMatchObject({ enabled: true, dictationOrder: 0, selectionEnabled: false, selectionOrder: 99 });

    const v8 = repairSettings({ version: 8, textActions: all(), actionLists: { dictation: ['joke'] } });
    expect((v8['actionLists'] as Record<string, string[]>)['dictation']).toEqual(['improve', 'shorten', 'professional']);
  });

  it('appends actions the stored list did not know yet and keeps three at most', () => {
    const stored = { version: 9, textActions: [{ id: 'improve', enabled: true }], actionLists: { dictation: ['improve', 'improve', 'nope'] } };
    expect((repairSettings(stored)['actionLists'] as Record<string, string[]>)['dictation']).toEqual([
      'improve',
      'shorten',
      'professional',
    ]);
    const four = repairSettings({ version: 8, textActions: all({ enabled: true }) });
    expect((four['actionLists'] as Record<string, string[]>)['dictation']).toHaveLength(3);
  });
});
