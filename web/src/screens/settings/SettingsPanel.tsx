// The settings panel: navigation, the pages (each created the first time it is shown and then
// kept), the account entry with the support contact beside it, and the keyboard focus kept
// inside the panel. Every control hands a changed document with a page name to `update`, which
// passes it to `onChange` and then shows that page when it may be shown.

import { useEffect, useRef, useState, type KeyboardEvent, type ReactNode } from 'react';
import { useAccountState } from '../../account/useAccount';
import { operations, type PlatformCapabilities } from '../../bridge';
import { text } from '../../i18n/locale';
import { notify } from '../../notices/store';
import type { PlatformDefaults, Settings } from '../../settings/defaults';
import { AccountPage } from '../signin/AccountPage';
import { Card } from './controls';
import { openSupport, supportUrl } from './helpLinks';
import { ModelsPage } from './models/ModelsPage';
import type { PageProps } from './pageProps';
import { initialPage, languageOf, mayShow, navPages, pageAfterChange, pageLabel, type Page } from './panelLogic';
import { AdvancedPage } from './pages/AdvancedPage';
import { AppearancePage } from './pages/AppearancePage';
import { ChipsPage } from './pages/ChipsPage';
import { DictionaryPage } from './pages/DictionaryPage';
import { GeneralPage } from './pages/GeneralPage';
import { LabPage } from './pages/LabPage';
import { PillPage } from './pages/PillPage';
import { RecordingPage } from './pages/RecordingPage';
import { ShortcutsPage } from './pages/ShortcutsPage';

export interface SettingsPanelProps {
  settings: Settings;
  initialSection?: string | null;
  focus?: 'diagnostics' | 'offline' | null;
  onChange: (next: Settings) => void;
  onClose: () => void;
  onStartTour?: () => void;
  capabilities: PlatformCapabilities | null;
  platform: PlatformDefaults;
  /** Pages built by other screens (the Dictionary). */
  pages?: Partial<Record<Page, (props: PageProps) => ReactNode>>;
  /** Told the page shown, at the start and whenever it changes. */
  onPageShown?: (page: Page) => void;
}

/** The signed-in user's e-mail (null when signed out), from this window's account client, which
 *  follows its own sign-ins and sign-outs as well as the other windows' session events. */
function useAccountEmail(): string | null {
  const { session } = useAccountState();
  return session !== null && session.email !== '' ? session.email : null;
}

const FOCUSABLE =
  'button:not([disabled]), [href], input:not([disabled]), select:not([disabled]), textarea:not([disabled]), summary, [tabindex]:not([tabindex="-1"])';

/**
 * The elements Tab stops at: a radio group is one stop, its checked option (or its first when
 * none is checked), so the group's other options never count as the first or the last.
 */
export function tabStops(items: HTMLElement[]): HTMLElement[] {
  const groupOf = (el: HTMLElement) => (el instanceof HTMLInputElement && el.type === 'radio' && el.name !== '' ? el.name : null);
  const stopOf = new Map<string, HTMLElement>();
  for (const el of items) {
    const group = groupOf(el);
    if (group === null) continue;
    if (!stopOf.has(group) || (el as HTMLInputElement).checked) {
      const current = stopOf.get(group) as HTMLInputElement | undefined;
      if (current === undefined || !current.checked) stopOf.set(group, el);
    }
  }
  return items.filter((el) => {
    const group = groupOf(el);
    return group === null || stopOf.get(group) === el;
  });
}

function Unavailable({ lang }: { lang: 'de' | 'en' }) {
  return (
    <Card>
      <p className="st-note">{text('settingsPageUnavailable', lang)}</p>
    </Card>
  );
}

export function SettingsPanel(props: SettingsPanelProps) {
  const { settings, onChange, onClose, capabilities, platform } = props;
  const lang = languageOf(settings);
  const [shown, setShown] = useState<Page>(() => initialPage(props.initialSection, settings));
  const [created, setCreated] = useState<ReadonlySet<Page>>(() => new Set([shown]));
  const root = useRef<HTMLDivElement>(null);
  const latest = useRef(settings);
  latest.current = settings;

  const show = (page: Page) => {
    if (!mayShow(page, latest.current)) return;
    setShown(page);
    setCreated((pages) => (pages.has(page) ? pages : new Set([...pages, page])));
  };

  const onPageShown = props.onPageShown;
  useEffect(() => {
    onPageShown?.(shown);
  }, [shown, onPageShown]);

  // A page that may no longer be shown gives way.
  useEffect(() => {
    const next = pageAfterChange(shown, settings);
    if (next !== shown) show(next);
  }, [settings, shown]);

  const update = (next: Settings, page: Page) => {
    latest.current = next;
    onChange(next);
    if (mayShow(page, next)) show(page);
  };

  // Opening: the first focusable element takes the focus; a focus card scrolls into view.
  useEffect(() => {
    const first = root.current?.querySelector<HTMLElement>(FOCUSABLE);
    first?.focus();
    if (props.focus != null) {
      if (props.focus === 'diagnostics' || props.focus === 'offline') show('Advanced');
      requestAnimationFrame(() => document.getElementById(`settings-${props.focus}`)?.scrollIntoView({ block: 'start' }));
    }
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const trapTab = (event: KeyboardEvent<HTMLDivElement>) => {
    if (event.key !== 'Tab' || root.current === null) return;
    // An open question keeps the focus to itself.
    const scope = root.current.querySelector<HTMLElement>('.st-dialog') ?? root.current;
    const items = tabStops([...scope.querySelectorAll<HTMLElement>(FOCUSABLE)].filter((el) => el.offsetParent !== null));
    if (items.length === 0) return;
    const first = items[0]!;
    const last = items[items.length - 1]!;
    if (!scope.contains(document.activeElement)) {
      event.preventDefault();
      first.focus();
    } else if (event.shiftKey && document.activeElement === first) {
      event.preventDefault();
      last.focus();
    } else if (!event.shiftKey && document.activeElement === last) {
      event.preventDefault();
      first.focus();
    }
  };

  const pageProps: PageProps = { settings, update, lang, capabilities };
  const render = (page: Page): ReactNode => {
    const external = props.pages?.[page];
    if (external) return external(pageProps);
    switch (page) {
      case 'General':
        return <GeneralPage {...pageProps} />;
      case 'Recording':
        return <RecordingPage {...pageProps} />;
      case 'Dictionary':
        return <DictionaryPage {...pageProps} />;
      case 'Text':
        return <ChipsPage {...pageProps} />;
      case 'Shortcuts':
        return <ShortcutsPage {...pageProps} />;
      case 'Pill':
        return <PillPage {...pageProps} />;
      case 'Appearance':
        return <AppearancePage {...pageProps} />;
      case 'Advanced':
        return (
          <AdvancedPage {...pageProps} focus={props.focus ?? null} platform={platform} {...(props.onStartTour ? { onStartTour: props.onStartTour } : {})} />
        );
      case 'Lab':
        return <LabPage {...pageProps} />;
      case 'Models':
        return <ModelsPage {...pageProps} />;
      case 'Account':
        return <AccountPage shown={shown === 'Account'} />;
      default:
        return <Unavailable lang={lang} />;
    }
  };
  const email = useAccountEmail();

  return (
    <div className="st-panel" ref={root} onKeyDown={trapTab} role="dialog" aria-modal="true" aria-label={text('settings', lang)} data-page={shown}>
      <nav className="st-nav" aria-label={text('settings', lang)}>
        <button type="button" className="st-back" title={text('settingsPanelBackToApp', lang)} onClick={onClose}>
          ← {text('back', lang)}
        </button>
        <ul className="st-nav-list">
          {navPages(settings).map((p) => (
            <li key={p}>
              <button
                type="button"
                className={`st-nav-item${p === shown ? ' is-current' : ''}`}
                aria-current={p === shown ? 'page' : undefined}
                data-page={p}
                onClick={() => show(p)}
              >
                {pageLabel(p, lang)}
              </button>
            </li>
          ))}
        </ul>
        <button type="button" className={`st-account-entry${shown === 'Account' ? ' is-current' : ''}`} data-page="Account" onClick={() => show('Account')}>
          <span className="st-account-mark" aria-hidden="true">
            {email !== null ? email.charAt(0).toUpperCase() : '◯'}
          </span>
          {email !== null ? text('settingsPanelAccount', lang) : text('settingsPanelSignIn', lang)}
        </button>
        <button
          type="button"
          className="st-support-entry"
          data-link="support"
          onClick={() => void openSupport({ openExternalUrl: (url) => operations().openExternalUrl(url), notify }, supportUrl())}
        >
          <span className="st-account-mark" aria-hidden="true">
            ?
          </span>
          {text('accountSupport')}
        </button>
      </nav>
      <main className="st-content">
        {[...created].map((page) => (
          <section key={page} className="st-page" data-page={page} hidden={page !== shown} aria-label={pageLabel(page, lang)}>
            {render(page)}
          </section>
        ))}
      </main>
    </div>
  );
}
