// Audio files for the typing view: the import controller, which a change of the recognition
// route or a run that starts cancels, the file picker, and drops on the composer (the page's
// drag events and the shell's window drop).

import { useCallback, useEffect, useMemo, useRef, useState, type MutableRefObject, type RefObject } from 'react';
import { reportDrop } from '../../bridge';
import type { Operations, RunPhase } from '../../bridge/operations';
import { unsubscriber } from '../../bridge/subscription';
import type { DictationController, Mirror } from '../../dictation/controller';
import { errorText } from '../../errors/errorTexts';
import { text } from '../../i18n/locale';
import { notify } from '../../notices/store';
import type { Settings } from '../../settings/defaults';
import { DROP_REPEAT_MS, extensionOf, firstAudioPath, ImportController, importFailureText } from './importer';
import { firstLanguage, recordingOptions } from './requests';
import { log } from './typingLog';

const str = (v: unknown): string => (typeof v === 'string' ? v : '');

export interface FileImport {
  importer: ImportController;
  /** Imports the first audio file of `paths`, while the run is ready. */
  acceptFiles: (paths: string[]) => void;
  pickFile: () => void;
}

export function useFileImport(deps: {
  ops: Operations;
  controller: DictationController;
  settings: Settings;
  phase: RunPhase;
  latest: MutableRefObject<Mirror>;
}): FileImport {
  const { ops, controller, settings, phase, latest } = deps;
  const [importTick, setImportTick] = useState(0);
  const importer = useMemo(
    () =>
      new ImportController({
        preview: (path) => ops.previewAudioFile(path),
        importFile: (request) => controller.importFile(request),
        discard: (id) => ops.discardAudioPreview(id),
        report: (error) => notify({ key: 'typing-file', kind: 'warn', text: importFailureText(error, errorText) }),
        onChange: () => setImportTick((t) => t + 1),
      }),
    [ops, controller],
  );
  void importTick;
  const importKey = `${str(settings['modelSource']) || 'orviki'}:${str(settings.service?.['baseUrl'])}`;
  useEffect(() => () => importer.cancel(), [importer, importKey]);
  useEffect(() => {
    if (phase !== 'ready') importer.cancel();
  }, [phase, importer]);

  const acceptFiles = useCallback(
    (paths: string[]) => {
      if (latest.current.phase !== 'ready') {
        log('debug', `file import ignored: phase=${latest.current.phase}`);
        return;
      }
      const path = firstAudioPath(paths);
      if (path === null) {
        log('warn', `file import rejected: no audio path (offered=${paths.length})`);
        notify({ key: 'typing-file', kind: 'warn', text: text('typingFileUnsupported') });
        return;
      }
      log('info', `file import accepted: ext=${extensionOf(path) ?? '?'}`);
      const request: Record<string, unknown> = { path, slot: 'transcription', recording: recordingOptions(settings), saveAudio: settings.history['saveAudio'] };
      const language = firstLanguage(settings);
      if (language !== undefined) request['language'] = language;
      void importer.start(request);
    },
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [settings, importer],
  );
  const pickFile = () => {
    if (phase !== 'ready') return;
    ops.pickAudioFile().then(
      (path) => {
        if (typeof path === 'string' && path !== '') acceptFiles([path]);
      },
      (error) => notify({ key: 'typing-file', kind: 'warn', text: importFailureText(error, errorText) }),
    );
  };
  return { importer, acceptFiles, pickFile };
}

/** Drops: the page's drag events over the composer and the shell's window drop. Answers whether a drag is over the composer. */
export function useFileDrops(deps: {
  ops: Operations;
  composerRef: RefObject<HTMLDivElement | null>;
  latest: MutableRefObject<Mirror>;
  acceptFiles: (paths: string[]) => void;
}): boolean {
  const { ops, composerRef, latest, acceptFiles } = deps;
  const [dragOver, setDragOver] = useState(false);
  const inside = useRef(false);
  const lastDrop = useRef(0);
  useEffect(() => {
    const within = (event: DragEvent) => {
      const box = composerRef.current?.getBoundingClientRect();
      return box !== undefined && event.clientX >= box.left && event.clientX <= box.right && event.clientY >= box.top && event.clientY <= box.bottom;
    };
    const over = (event: DragEvent) => {
      event.preventDefault();
      inside.current = within(event);
      setDragOver(inside.current && latest.current.phase === 'ready');
      if (event.type === 'dragenter') log('debug', `file drag enter: inside=${inside.current} phase=${latest.current.phase}`);
    };
    const leave = (event: DragEvent) => {
      if (event.relatedTarget !== null) return;
      inside.current = false;
      setDragOver(false);
    };
    // The page's drop carries no paths of its own; file URIs that it names (as file managers
    // put them) go to the shell, which reports them back as the window's drop.
    const drop = (event: DragEvent) => {
      event.preventDefault();
      setDragOver(false);
      if (within(event)) inside.current = true;
      const paths = dropPaths(event.dataTransfer);
      log('debug', `file drop (webview): insideEvent=${within(event)} paths=${paths.length} phase=${latest.current.phase}`);
      if (paths.length > 0) reportDrop(paths);
    };
    window.addEventListener('dragenter', over);
    window.addEventListener('dragover', over);
    window.addEventListener('dragleave', leave);
    window.addEventListener('drop', drop);
    const unlisten = unsubscriber(
      ops.onDictationEvent<{ type?: unknown; paths?: unknown }>('native-drop', (e) => {
        if (e?.type !== 'drop') return;
        const now = Date.now();
        if (now - lastDrop.current <= DROP_REPEAT_MS) return;
        if (!inside.current || latest.current.phase !== 'ready') {
          inside.current = false;
          setDragOver(false);
          log('debug', `file drop (window): ignored inside=${inside.current} phase=${latest.current.phase}`);
          return;
        }
        lastDrop.current = now;
        inside.current = false;
        setDragOver(false);
        const paths = Array.isArray(e.paths) ? e.paths.filter((p): p is string => typeof p === 'string') : [];
        log('debug', `file drop (window): accepted paths=${paths.length}`);
        acceptFiles(paths);
      }),
    );
    return () => {
      window.removeEventListener('dragenter', over);
      window.removeEventListener('dragover', over);
      window.removeEventListener('dragleave', leave);
      window.removeEventListener('drop', drop);
      unlisten();
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [ops, acceptFiles]);
  return dragOver;
}

/** The paths of a page drop: file URIs of the drop's URI list. */
function dropPaths(data: DataTransfer | null): string[] {
  if (data === null) return [];
  const list = data.getData('text/uri-list');
  const paths = list
    .split(/\r?\n/)
    .map((l) => l.trim())
    .filter((l) => l.startsWith('file://'))
    .map((l) => decodeURIComponent(new URL(l).pathname));
  if (paths.length > 0) return paths;
  return Array.from(data.files ?? [])
    .map((f) => (f as File & { path?: string }).path ?? '')
    .filter((p) => p !== '');
}
