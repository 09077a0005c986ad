// Which pointer presses move the window: a primary press anywhere on the shell, except on
// controls (anything interactive or focusable, whatever its role), text the user may select
// and the overlays that handle their own pointer.

export const DRAG_REGION_ATTRIBUTE = 'data-window-drag-region';

/** The roles of controls: a press on one of them belongs to the control. */
const CONTROL_ROLES = [
  'button',
  'checkbox',
  'combobox',
  'link',
  'listbox',
  'menu',
  'menubar',
  'menuitem',
  'menuitemcheckbox',
  'menuitemradio',
  'option',
  'radio',
  'scrollbar',
  'searchbox',
  'slider',
  'spinbutton',
  'switch',
  'tab',
  'textbox',
  'treeitem',
];

export const DRAG_EXCLUSIONS = [
  'button',
  'a',
  'input',
  'textarea',
  'select',
  'option',
  'label',
  'summary',
  'details',
  'audio',
  'video',
  'iframe',
  '[tabindex]',
  ...CONTROL_ROLES.map((role) => `[role="${role}"]`),
  '[contenteditable]:not([contenteditable="false"])',
  '.user-bubble',
  '.md',
  'pre',
  'code',
  '[data-no-drag]',
  '.resize-handle',
  '.resize-handles-host',
  `[${DRAG_REGION_ATTRIBUTE}]`,
  '.tour-root',
  '.settings-window',
  '.onboarding-window',
  '.onboarding-overlay',
].join(',');

interface PressLike {
  button: number;
  target: EventTarget | null;
}

function elementOf(target: EventTarget | null): Element | null {
  if (target === null || typeof (target as Node).nodeType !== 'number') return null;
  const node = target as Node;
  return node.nodeType === 1 ? (node as Element) : node.parentElement;
}

/** True when a press on the application shell starts dragging the window. */
export function startsWindowDrag(event: PressLike): boolean {
  if (event.button !== 0) return false;
  const element = elementOf(event.target);
  if (element === null) return false;
  if ((element as HTMLElement).isContentEditable) return false;
  return element.closest(DRAG_EXCLUSIONS) === null;
}
