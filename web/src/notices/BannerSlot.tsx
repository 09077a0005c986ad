// The banner slot at the top of the typing view: persistent notices in place of the view's own
// banner (see chooseBanner). A text containing its term draws the term highlighted.

import { text } from '../i18n/locale';
import { chooseBanner, type Banner } from './banner';
import { NoticeIcon } from './NoticeIcon';
import { useNotices } from './NoticesHost';
import { dismiss } from './store';

function BannerText({ banner }: { banner: Banner }) {
  const term = banner.term;
  const at = term !== undefined && term !== '' ? banner.text.indexOf(term) : -1;
  // A paragraph: the accessibility bus carries its text (a span beside the buttons is left out).
  if (term === undefined || at < 0) return <p className="credit-banner-text">{banner.text}</p>;
  return (
    <p className="credit-banner-text">
      {banner.text.slice(0, at)}
      <span className="credit-banner-term">{term}</span>
      {banner.text.slice(at + term.length)}
    </p>
  );
}

export function BannerSlot({ own }: { own: Banner | null }) {
  const notices = useNotices();
  const banner = chooseBanner(notices, own, dismiss);
  if (banner === null) return null;
  const title = banner.detail !== undefined ? `${banner.text}: ${banner.detail}` : undefined;
  const percent = banner.progress === undefined ? null : Math.round(banner.progress * 100);
  return (
    <div className={`credit-banner is-${banner.kind}`} data-banner-key={banner.key} title={title}>
      <NoticeIcon kind={banner.kind} />
      <BannerText banner={banner} />
      {banner.primaryAction !== undefined && (
        <button type="button" className="credit-banner-action" disabled={banner.loading === true} onClick={banner.primaryAction.run}>
          {banner.primaryAction.label}
        </button>
      )}
      {banner.secondaryAction !== undefined && (
        <button type="button" className="credit-banner-action is-quiet" onClick={banner.secondaryAction.run}>
          {banner.secondaryAction.label}
        </button>
      )}
      {percent !== null && (
        <div className="credit-banner-progress" role="progressbar" aria-valuemin={0} aria-valuemax={100} aria-valuenow={percent}>
          <span style={{ transform: `scaleX(${percent / 100})` }} />
        </div>
      )}
      {banner.onDismiss !== undefined && (
        <button type="button" className="credit-banner-dismiss" aria-label={text('creditBannerDismiss')} onClick={banner.onDismiss}>
          {text('creditBannerDismiss')}
        </button>
      )}
    </div>
  );
}
