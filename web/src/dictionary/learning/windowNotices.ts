// The learning notices of an application window over the page's bridge, storage and notices.

import { operations } from '../../bridge';
import { currentLocale, text } from '../../i18n/locale';
import { dismiss, notify } from '../../notices/store';
import { DICT_FAILURE_DISMISSED_KEY, readStored, removeStored, writeStored } from '../../storage/storage';
import { startLearningNotices } from './learningNotices';
import type { DictStateTimes } from './records';

export function startWindowLearningNotices(onStatus?: (proposals: unknown, times: DictStateTimes) => void): () => void {
  const ops = operations();
  return startLearningNotices({
    listProposals: () => ops.dictListProposals(),
    stateTimes: () => ops.dictStateTimes() as Promise<DictStateTimes>,
    resolveLearned: (terms, undo) => ops.dictResolveLearned(terms, undo),
    requestPass: (forceModel, allHistory, overview) => ops.dictRequestPass(forceModel, allHistory, overview),
    onDictionaryChanged: (handler) => ops.onDictionaryChanged(() => handler()),
    readStored,
    writeStored,
    removeStored,
    notify,
    dismiss,
    language: currentLocale,
    saveFailedText: () => text('dictionarySaveFailed'),
    dismissedKey: DICT_FAILURE_DISMISSED_KEY,
    ...(onStatus === undefined ? {} : { onStatus }),
  });
}
