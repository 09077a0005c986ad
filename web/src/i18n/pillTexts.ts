// The pill's own small table (keyed by short names): English for a locale beginning with "en",
// German otherwise; an English entry that is missing or empty falls back to German.

export type PillTable = Readonly<Record<string, string>>;

export const PILL_DE: PillTable = {
  cancel: 'Abbrechen',
  cancelEsc: 'Abbrechen (Esc)',
  close: 'Schließen',
  retry: 'Wiederholen',
  stop: 'Aufnahme stoppen',
  pause: 'Aufnahme pausieren',
  resume: 'Aufnahme fortsetzen',
  done: 'Fertig',
  copied: 'In die Zwischenablage kopiert',
  inserted: 'Eingefügt',
  sent: 'Gesendet – Einfügen nicht bestätigt',
  notInserted: 'Nicht eingefügt – der Text liegt in Orvi Daruza',
  copy: 'Kopieren',
  open: 'Öffnen',
  openSettings: 'Einstellungen öffnen',
  signIn: 'Anmelden',
  topUp: 'Aufladen',
  openApp: 'Orvi Daruza öffnen',
  localOffline: 'Offline',
  localActive: 'Lokale Transkription',
  localResult: 'Auf diesem Gerät transkribiert',
  cloudUpgrade: 'In der Cloud transkribieren',
  waitingOne: '1 wartet',
  waitingMany: '{n} warten',
  waitingTitle: 'Die vorige Aufnahme wird noch eingefügt, bevor diese an der Reihe ist.',
  uploading: 'Wird übertragen…',
  stepPrepare: 'Vorbereiten',
  stepTrim: 'Pausen kürzen',
  stepUpload: 'Übertragen',
  stepTranscribe: 'Transkribieren',
  stepRewrite: 'Überarbeiten',
  insert: 'Einfügen',
  insertLabel: 'Einfügen',
  copyHint: 'Klicken zum Kopieren',
  chips: 'Textaktionen',
};

export const PILL_EN: PillTable = {
  cancel: 'Cancel',
  cancelEsc: 'Cancel (Esc)',
  close: 'Close',
  retry: 'Retry',
  stop: 'Stop recording',
  pause: 'Pause recording',
  resume: 'Resume recording',
  done: 'Done',
  copied: 'Copied to clipboard',
  inserted: 'Inserted',
  sent: 'Sent – insert not confirmed',
  notInserted: 'Not inserted – the text is in Orvi Daruza',
  copy: 'Copy',
  open: 'Open',
  openSettings: 'Open settings',
  signIn: 'Sign in',
  topUp: 'Top up',
  openApp: 'Open Orvi Daruza',
  localOffline: 'Offline',
  localActive: 'Local transcription',
  localResult: 'Transcribed on this device',
  cloudUpgrade: 'Transcribe in the cloud',
  waitingOne: '1 queued',
  waitingMany: '{n} queued',
  waitingTitle: 'The previous recording is still being inserted before this one.',
  uploading: 'Uploading…',
  stepPrepare: 'Preparing',
  stepTrim: 'Trimming',
  stepUpload: 'Uploading',
  stepTranscribe: 'Transcribing',
  stepRewrite: 'Rewriting',
  insert: 'Insert',
  insertLabel: 'Insert',
  copyHint: 'Click to copy',
  chips: 'Text actions',
};

export function pillText(key: string, locale: string, tables: { de: PillTable; en: PillTable } = { de: PILL_DE, en: PILL_EN }): string {
  if (locale.toLowerCase().startsWith('en')) {
    const english = tables.en[key];
    if (english !== undefined && english !== '') return english;
  }
  return tables.de[key] ?? key;
}
