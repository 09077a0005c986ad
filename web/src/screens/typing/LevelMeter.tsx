// The 16-bar level meter of a running recording (fed by `recording:level` of that recording)
// and its waiting animation while the run works; shared by the typing view and the practice.

import { useState } from 'react';
import { operations } from '../../bridge';
import { useSubscription } from '../../bridge/useSubscription';
import { text } from '../../i18n/locale';
import { BARS, barHeight, elapsed, smoothLevels, STEP_KEYS, stepOf } from './stages';

interface LevelEvent {
  id?: unknown;
  levels?: unknown;
  durationMs?: unknown;
  paused?: unknown;
}

/** The smoothed levels and the elapsed time of one recording. */
export function useRecordingLevels(recordingId: string | null, paused: boolean): { levels: number[]; durationMs: number } {
  const [state, setState] = useState<{ levels: number[]; durationMs: number }>({ levels: new Array(BARS).fill(0), durationMs: 0 });
  useSubscription(
    (live) => {
      setState({ levels: new Array(BARS).fill(0), durationMs: 0 });
      if (recordingId === null) return;
      return operations().onDictationEvent<LevelEvent>('recording:level', (e) => {
        if (!live() || e?.id !== recordingId) return;
        setState((old) => ({
          levels: smoothLevels(old.levels, Array.isArray(e.levels) ? e.levels : []),
          durationMs: typeof e.durationMs === 'number' ? e.durationMs : old.durationMs,
        }));
      });
    },
    [recordingId],
  );
  return paused ? { levels: new Array(BARS).fill(0), durationMs: state.durationMs } : state;
}

export function LevelMeter({ levels, waiting = false }: { levels?: readonly number[]; waiting?: boolean }) {
  return (
    <div className={`typing-meter${waiting ? ' is-waiting' : ''}`} aria-hidden="true" data-meter={waiting ? 'waiting' : 'levels'}>
      {Array.from({ length: BARS }, (_, i) => (
        <span key={i} className="typing-meter-bar" style={waiting ? { animationDelay: `${i * 60}ms` } : { transform: `scaleY(${Math.max(0.06, barHeight(levels?.[i] ?? 0))})` }} />
      ))}
    </div>
  );
}

/** The meter with the elapsed time of a recording. */
export function RecordingMeter({ recordingId, paused }: { recordingId: string | null; paused: boolean }) {
  const { levels, durationMs } = useRecordingLevels(recordingId, paused);
  return (
    <div className="typing-recording" data-paused={paused ? '1' : '0'}>
      <LevelMeter levels={levels} />
      <span className="typing-elapsed" data-elapsed={durationMs}>
        {elapsed(durationMs)}
      </span>
    </div>
  );
}

/** The stage label of a working run. */
export function StageProgress({ stageStep, stage }: { stageStep: unknown; stage: unknown }) {
  const step = stepOf(stageStep, stage);
  return (
    <span className="typing-stage" data-step={step} role="status">
      {text(STEP_KEYS[step])}
    </span>
  );
}
