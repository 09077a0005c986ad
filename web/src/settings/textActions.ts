// The front end's half of the text-action rules: the four built-in actions rebuilt from whatever
// was stored, the two chip lists (dictation and selection, at most three ids each) and the
// actions' flags and positions written back from those lists.

import { defaultActionPrompt, isEarlierActionPrompt } from './prompts';

export const ACTION_IDS = ['improve', 'shorten', 'professional', 'joke'] as const;
export type ActionId = (typeof ACTION_IDS)[number];
export const MAX_CHIPS = 3;
export const ABSENT_ORDER = 99;

export interface TextAction {
  id: ActionId;
  enabled: boolean;
  selectionEnabled: boolean;
  dictationOrder: number;
  selectionOrder: number;
  prompt: string;
  label?: string;
}

export type ListKind = 'dictation' | 'selection';
export interface ActionLists {
  dictation: string[];
  selection: string[];
}

const DEFAULT_FLAGS: Record<ActionId, boolean> = { improve: true, shorten: true, professional: true, joke: false };

const isRecord = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);
const isActionId = (v: unknown): v is ActionId => typeof v === 'string' && (ACTION_IDS as readonly string[]).includes(v);
const bool = (v: unknown): boolean | undefined => (typeof v === 'boolean' ? v : undefined);
const finite = (v: unknown): number | undefined => (typeof v === 'number' && Number.isFinite(v) ? v : undefined);

export function defaultTextActions(): TextAction[] {
  return ACTION_IDS.map((id, i) => {
    const on = DEFAULT_FLAGS[id];
    const order = on ? i : ABSENT_ORDER;
    return { id, enabled: on, selectionEnabled: on, dictationOrder: order, selectionOrder: order, prompt: defaultActionPrompt(id) };
  });
}

export const defaultActionLists = (): ActionLists => ({
  dictation: ['improve', 'shorten', 'professional'],
  selection: ['improve', 'shorten', 'professional'],
});

/** A custom prompt stays; a missing, empty or earlier built-in prompt becomes the current default. */
export function keepCustomPrompt(id: string, prompt: unknown): string {
  if (typeof prompt !== 'string' || prompt.trim() === '' || isEarlierActionPrompt(id, prompt)) return defaultActionPrompt(id);
  return prompt;
}

const byDictationOrder = (a: TextAction, b: TextAction) => a.dictationOrder - b.dictationOrder;

/** One entry per built-in action, rebuilt from the stored list (the last entry of an id wins). */
export function repairTextActions(stored: unknown): TextAction[] {
  const found = new Map<ActionId, Record<string, unknown>>();
  for (const entry of Array.isArray(stored) ? stored : []) {
    if (isRecord(entry) && isActionId(entry['id'])) found.set(entry['id'], entry);
  }
  const actions = ACTION_IDS.map((id, position): TextAction => {
    const s = found.get(id) ?? {};
    const action: TextAction = {
      id,
      enabled: bool(s['enabled']) ?? DEFAULT_FLAGS[id],
      selectionEnabled: bool(s['selectionEnabled']) ?? bool(s['enabled']) ?? DEFAULT_FLAGS[id],
      dictationOrder: finite(s['dictationOrder']) ?? position,
      selectionOrder: finite(s['selectionOrder']) ?? position,
      prompt: keepCustomPrompt(id, s['prompt']),
    };
    const label = typeof s['label'] === 'string' ? s['label'].trim() : '';
    if (label !== '') action.label = label;
    return action;
  });
  return actions.sort(byDictationOrder);
}

const FLAG: Record<ListKind, 'enabled' | 'selectionEnabled'> = { dictation: 'enabled', selection: 'selectionEnabled' };
const ORDER: Record<ListKind, 'dictationOrder' | 'selectionOrder'> = { dictation: 'dictationOrder', selection: 'selectionOrder' };

/** The chip list of one kind: the stored list of a version 9 document, else derived from the flags. */
export function actionListsOf(document: unknown, actions: readonly TextAction[], kind: ListKind): string[] {
  const doc = isRecord(document) ? document : {};
  const flag = FLAG[kind];
  const lists = doc['actionLists'];
  const storedList = doc['version'] === 9 && isRecord(lists) ? lists[kind] : undefined;
  let ids: string[];
  if (Array.isArray(storedList)) {
    const known = new Set(actions.map((a) => a.id as string));
    ids = [...new Set(storedList.filter((id): id is string => typeof id === 'string' && known.has(id)))];
    const storedIds = new Set(
      (Array.isArray(doc['textActions']) ? doc['textActions'] : []).filter(isRecord).map((a) => a['id']),
    );
    for (const action of actions) {
      if (!storedIds.has(action.id) && action[flag] && !ids.includes(action.id)) ids.push(action.id);
    }
  } else {
    const order = ORDER[kind];
    ids = [...actions]
      .sort((a, b) => (finite(a[order]) ?? 0) - (finite(b[order]) ?? 0))
      .filter((a) => a[flag])
      .map((a) => a.id);
  }
  return ids.slice(0, MAX_CHIPS);
}

/** The actions with flags and positions taken from the two lists, sorted by dictation position. */
export function textActionsFromLists(actions: readonly TextAction[], lists: ActionLists): TextAction[] {
  const position = (list: string[], id: string) => (list.includes(id) ? list.indexOf(id) : ABSENT_ORDER);
  return actions
    .map((a) => ({
      ...a,
      enabled: lists.dictation.includes(a.id),
      selectionEnabled: lists.selection.includes(a.id),
      dictationOrder: position(lists.dictation, a.id),
      selectionOrder: position(lists.selection, a.id),
    }))
    .sort(byDictationOrder);
}
