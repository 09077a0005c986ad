// The window's one dictation controller and its edit saving, started by the first view that
// subscribes (in the controller window, its root): it follows `dictation:state` (and asks
// `get_owner_state` once), the pending edits, `dictations-changed`, `dictation:action` and the
// ends of text actions.

import { useEffect, useState } from 'react';
import { insideShell, isControllerWindow, operations } from '../bridge';
import { text } from '../i18n/locale';
import { dismiss, notify } from '../notices/store';
import { DictationController, type Mirror } from './controller';
import { EditSaving } from './editSaving';

let instance: { controller: DictationController; edits: EditSaving } | null = null;

function start(): { controller: DictationController; edits: EditSaving } {
  const ops = operations();
  const edits = new EditSaving({
    updateText: (id, value, source) => ops.updateDictationText(id, value, source),
    finishEdit: (id) => ops.finishDictationEdit(id),
    pendingEdits: () => ops.pendingDictationEdits(),
    notify,
    dismiss,
  });
  const controller = new DictationController({
    ownerIntent: (intent) => ops.ownerIntent(intent as { kind: string }),
    getOwnerState: () => ops.getOwnerState(),
    loadDictation: (id) => ops.loadDictation(id),
    replaceDictation: (request) => ops.replaceDictation(request),
    selectRun: (args) => ops.selectDictationRun(args),
    logFrontend: (source, message) => ops.logFrontendDiagnostics(source, message),
    prepareHandoff: (value) => ops.prepareOrvikiHandoff(value),
    openExternalUrl: (url) => ops.openExternalUrl(url),
    hidePill: () => ops.hidePill(),
    notify,
    emitWindowEvent: (name, detail) => window.dispatchEvent(new CustomEvent(name, { detail })),
    now: () => Date.now(),
    edits,
    controller: isControllerWindow(),
  });
  if (insideShell()) {
    const on = ops.onDictationEvent;
    void on('dictations-changed', () => void controller.reload());
    void on('dictation:edits', () =>
      void edits.refresh().catch(() => notify({ key: 'typing-save-read', kind: 'error', text: text('typingHistoryTextSaveFailed') })),
    );
    void edits.refresh().catch(() => {});
    void on('dictation:action-preview', (payload) => controller.preview(payload));
    void ops
      .onDictationState((payload) => controller.intake(payload))
      .then(() => ops.getOwnerState())
      .then((state) => controller.intake(state), () => {});
    void on('dictation:action', (payload) => void controller.action(payload).catch(() => {}));
    void on('typing-action-completed', (payload) => controller.actionCompleted(payload));
  }
  return { controller, edits };
}

export function windowDictation(): { controller: DictationController; edits: EditSaving } {
  instance ??= start();
  return instance;
}

/** The controller's mirror, following every change. */
export function useDictationMirror(): [Mirror, DictationController] {
  const { controller } = windowDictation();
  const [mirror, setMirror] = useState<Mirror>(() => controller.current());
  useEffect(() => {
    setMirror(controller.current());
    return controller.subscribe(setMirror);
  }, [controller]);
  return [mirror, controller];
}
