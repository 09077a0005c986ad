// The insertion methods the Advanced page offers, from the core's insertion capabilities: an
// available method is offered, one with a reason is shown disabled with it, the current method
// always shows.

import type { InsertCapabilities } from '../../bridge';
import { text } from '../../i18n/locale';

const METHODS: ReadonlyArray<{ value: string; key: keyof InsertCapabilities }> = [
  { value: 'auto', key: 'auto' },
  { value: 'paste_ctrl_v', key: 'pasteCtrlV' },
  { value: 'paste_ctrl_shift_v', key: 'pasteCtrlShiftV' },
  { value: 'paste_shift_insert', key: 'pasteShiftInsert' },
  { value: 'send_input', key: 'sendInput' },
  { value: 'accessibility', key: 'accessibility' },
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
    const label = text(`settingsInsertMethod_${m.value}`, lang);
    const reason = caps?.unavailableReasons?.[m.key];
    if (caps !== null && caps[m.key] === true) out.push({ value: m.value, label });
    else if (typeof reason === 'string' && reason !== '') out.push({ value: m.value, label: `${label} (${reason})`, disabled: true, title: reason });
    else if (m.value === current) out.push({ value: m.value, label });
  }
  return out;
}
