// Which banner the typing view's banner slot shows: a non-dismissible persistent notice over
// everything, else the first persistent notice while the view has no banner of its own, else
// the view's banner.

import type { Notice, NoticeAction } from './store';

export interface Banner {
  key: string;
  kind: string;
  text: string;
  term?: string;
  detail?: string;
  primaryAction?: { label: string; run: () => void };
  secondaryAction?: { label: string; run: () => void };
  /** 0 to 1; drawn as a progress bar. */
  progress?: number;
  /** Set for a notice: the dismiss control's handler. */
  onDismiss?: () => void;
  loading?: boolean;
}

export function chooseBanner(notices: readonly Notice[], own: Banner | null, dismiss: (key: string) => void): Banner | null {
  const persistent = notices.filter((n) => n.persistent === true);
  const chosen = persistent.find((n) => n.dismissible === false) ?? (own === null ? persistent[0] : undefined);
  if (chosen === undefined) return own;
  const banner: Banner = { key: chosen.key, kind: chosen.kind === 'info' ? 'status' : chosen.kind, text: chosen.text };
  if (chosen.term !== undefined) banner.term = chosen.term;
  if (chosen.detail !== undefined) banner.detail = chosen.detail;
  const action: NoticeAction | undefined = chosen.action;
  if (action !== undefined) {
    banner.primaryAction = { label: action.label, run: action.run };
    if (action.loading === true) banner.loading = true;
  }
  if (chosen.secondaryAction !== undefined) banner.secondaryAction = chosen.secondaryAction;
  if (typeof chosen.progress === 'number') banner.progress = Math.min(1, Math.max(0, chosen.progress));
  if (chosen.dismissible !== false) {
    banner.onDismiss = () => {
      chosen.onClose?.();
      dismiss(chosen.key);
    };
  }
  return banner;
}
