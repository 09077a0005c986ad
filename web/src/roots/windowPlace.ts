// Where an application window is: the settings panel open, and on which page, and the
// introduction's step. It is kept as parameters of the page address's fragment
// ("#view=settings&page=Advanced&step=tour", beside any other fragment parameter), so that
// loading the same address again (the desktop shell does when the window's web process ended)
// comes back to it. A reload the user asked for starts afresh.

import { DESKTOP_STEPS, STEP_PARAM, type OnboardingStep } from '../screens/onboarding/steps';

export interface WindowPlace {
  /** The settings panel's page, or null for the typing view. */
  settingsPage: string | null;
  /** The introduction's step while the window shows it past its first, else null. */
  onboardingStep: OnboardingStep | null;
}

const VIEW_KEY = 'view';
const PAGE_KEY = 'page';
const STEP_KEY = STEP_PARAM;

function params(hash: string): URLSearchParams {
  return new URLSearchParams(hash.startsWith('#') ? hash.slice(1) : hash);
}

/** The place a fragment holds; null when it holds none. */
export function placeFromFragment(hash: string): WindowPlace | null {
  const p = params(hash);
  const page = p.get(PAGE_KEY);
  const settingsPage = p.get(VIEW_KEY) !== 'settings' ? null : page !== null && page !== '' ? page : 'General';
  const step = DESKTOP_STEPS.find((s) => s === p.get(STEP_KEY)) ?? null;
  return settingsPage === null && step === null ? null : { settingsPage, onboardingStep: step };
}

/** The fragment with `place` in it (none: the typing view, no introduction); its other parameters are kept. */
export function fragmentWithPlace(hash: string, place: WindowPlace): string {
  const p = params(hash);
  p.delete(VIEW_KEY);
  p.delete(PAGE_KEY);
  p.delete(STEP_KEY);
  if (place.settingsPage !== null) {
    p.set(VIEW_KEY, 'settings');
    p.set(PAGE_KEY, place.settingsPage);
  }
  if (place.onboardingStep !== null) p.set(STEP_KEY, place.onboardingStep);
  const text = p.toString();
  return text === '' ? '' : `#${text}`;
}

/** Writes the place into this page's address without a navigation. */
export function keepPlace(place: WindowPlace): void {
  if (typeof location === 'undefined' || typeof history === 'undefined') return;
  const hash = fragmentWithPlace(location.hash, place);
  if (hash === location.hash || (hash === '' && location.hash === '#')) return;
  history.replaceState(history.state, '', `${location.pathname}${location.search}${hash}`);
}

/** Whether this page was loaded by a reload (the user's), not by a load of its address. */
export function loadedByReload(): boolean {
  if (typeof performance === 'undefined' || typeof performance.getEntriesByType !== 'function') return false;
  const entry = performance.getEntriesByType('navigation')[0] as { type?: string } | undefined;
  return entry?.type === 'reload';
}
