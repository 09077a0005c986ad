// The typing view's audio player over its one audio element: closed when another dictation is
// opened, paused when the view goes.

import { useEffect, useMemo, useRef, useState, type RefObject } from 'react';
import { assetUrl } from '../../bridge';
import { audioSourceSpeed, type Operations } from '../../bridge/operations';
import { notify } from '../../notices/store';
import { AudioPlayer, type MediaLike, type PlayerView } from './player';
import { log } from './typingLog';

export function useAudioPlayer(ops: Operations, openedId: string | null): { audioRef: RefObject<HTMLAudioElement | null>; playerView: PlayerView; player: AudioPlayer } {
  const audioRef = useRef<HTMLAudioElement>(null);
  const [playerView, setPlayerView] = useState<PlayerView>({ dictation: null, playing: false, current: 0, duration: 0, factor: 1 });
  const player = useMemo(
    () =>
      new AudioPlayer(() => audioRef.current as MediaLike | null, {
        resolveUrl: async (path) => {
          const folder = await ops.getAppDataPath();
          const joined = `${String(folder).replace(/[\\/]+$/, '')}/${path.replace(/^[\\/]+/, '')}`;
          return assetUrl(joined);
        },
        speedOf: (url) => audioSourceSpeed(url),
        log: (message) => log('warn', message),
        notify,
        onChange: () => setPlayerView(player.view),
      }),
    [ops],
  );
  useEffect(() => {
    if (playerView.dictation !== null && playerView.dictation !== openedId) player.close();
  }, [openedId, playerView.dictation, player]);
  useEffect(() => () => audioRef.current?.pause(), []);
  return { audioRef, playerView, player };
}
