// The insertion methods the Advanced page offers, from the core's insertion capabilities: an
// available method is offered, one with a reason is shown disabled with it, the current method
// always shows.

import type { InsertCapabilities } from '../../bridge';

const METHODS: ReadonlyArray<{ value: string; key: keyof InsertCapabilities; en: string; de: string }> = [
  { value: 'auto', key: 'auto', en: 'Automatic', de: 'Automatisch' },
  { value: 'paste_ctrl_v', key: 'pasteCtrlV', en: 'Ctrl+V', de: 'Strg+V' },
  { value: 'paste_ctrl_shift_v', key: 'pasteCtrlShiftV', en: 'Ctrl+Shift+V', de: 'Strg+Umschalt+V' },
  { value: 'paste_shift_insert', key: 'pasteShiftInsert', en: 'Shift+Insert', de: 'Umschalt+Einfg' },
  { value: 'send_input', key: 'sendInput', en: 'Type directly', de: 'Direkt tippen' },
  { value: 'accessibility', key: 'accessibility', en: 'Accessibility service', de: 'Bedienungshilfe' },
];

export interface MethodOption {
  value: string;
  label: string;
  disabled?: boolean;
  title?: string;
}

export function insertMethodOptions(caps: InsertCapabilities | null, current: string, lang: 'de' | 'en'): MethodOption[] {
  const out: MethodOption[] = [];
  for (const m of METHODS) {
    const label = m[lang];
    const reason = caps?.unavailableReasons?.[m.key];
    if (caps !== null && caps[m.key] === true) out.push({ value: m.value, label });
    else if (typeof reason === 'string' && reason !== '') out.push({ value: m.value, label: `${label} (${reason})`, disabled: true, title: reason });
    else if (m.value === current) out.push({ value: m.value, label });
  }
  return out;
}
