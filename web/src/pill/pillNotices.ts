// Notice codes as the pill shows them: the hint text in German and English, and for some a
// problem (the done row's status icon and label) or a tag after the title.

export type ProblemKind = 'failed' | 'offline' | 'credits' | 'rateLimit' | 'signIn' | 'model';

export interface NoticeTag {
  de: string;
  en: string;
  kind: 'info' | 'error';
  fades: boolean;
  opensHistory: boolean;
}

export interface NoticeEntry {
  de: string;
  en: string;
  problem?: { kind: ProblemKind; de: string; en: string };
  tag?: NoticeTag;
}

const UNCHANGED = { de: ' Dein Text bleibt unverändert.', en: ' Your text is unchanged.' };
const action = (de: string, en: string, kind: ProblemKind, shortDe: string, shortEn: string): NoticeEntry => ({
  de: de + UNCHANGED.de,
  en: en + UNCHANGED.en,
  problem: { kind, de: shortDe, en: shortEn },
});

const UNCERTAIN: NoticeEntry = {
  de: 'Die Eingabe wurde gesendet, aber nicht bestätigt. Prüfe das Ziel, bevor du deinen Text aus Daruza kopierst.',
  en: 'Input was sent but could not be confirmed. Check the target before copying your text from Daruza.',
};
const DISPATCHED: NoticeEntry = { de: 'Eingabe gesendet, nicht bestätigt', en: 'Input sent, not confirmed' };

export const PILL_NOTICES: Readonly<Record<string, NoticeEntry>> = {
  clipboard_restore_failed: {
    de: 'Die Eingabe wurde gesendet, aber die vorherige Zwischenablage konnte nicht wiederhergestellt werden. Prüfe das Ziel vor erneutem Einfügen.',
    en: 'Input was sent, but the previous clipboard could not be restored. Check the target before inserting again.',
  },
  insert_no_target: {
    de: 'Kein Zielfeld gefunden. Der Text bleibt in Orvi; deine vorhandene Zwischenablage wurde beibehalten.',
    en: 'No target field was found. The text remains in Orvi; your existing clipboard was preserved.',
  },
  history_save_failed: {
    de: 'Der Einfügestatus konnte nicht im Verlauf gespeichert werden. Prüfe das Zielfeld vor erneutem Einfügen.',
    en: 'The insertion status could not be saved to history. Check the target before inserting again.',
  },
  insert_uncertain: UNCERTAIN,
  insert_uncertain_copied: UNCERTAIN,
  insert_unavailable: {
    de: 'Dieses Feld kann nicht sicher bearbeitet werden. Dein Text bleibt in Daruza; füge ihn über Kopieren selbst ein.',
    en: 'This field cannot be edited safely. Your text is in Daruza; use Copy to insert it yourself.',
  },
  insert_unavailable_copied: { de: 'Hier nicht einfügbar — Text kopiert', en: 'Cannot insert here — text copied' },
  launch_controls: {
    de: 'Starte die Aufnahme hier. Das Mikrofon ist noch aus.',
    en: 'Start recording here. The microphone is still off.',
  },
  copied: { de: 'In Zwischenablage kopiert', en: 'Copied to clipboard' },
  dispatched: DISPATCHED,
  dispatched_copied: DISPATCHED,
  original_used: {
    de: 'Original verwendet',
    en: 'Original used',
    tag: { de: 'Original', en: 'Original', kind: 'info', fades: true, opensHistory: false },
  },
  action_failed: action('Der Text konnte nicht bearbeitet werden.', 'The text could not be edited.', 'failed', 'Nicht überarbeitet', 'Edit failed'),
  action_offline: action(
    'Offline. Textaktionen brauchen eine Verbindung zum Server.',
    'Offline. Text actions require a connection to the server.',
    'offline',
    'Keine Verbindung',
    'No connection',
  ),
  action_stalled: action(
    'Der Server hat aufgehört zu antworten. Tippe den Chip erneut an.',
    'The server stopped answering. Try the chip again.',
    'failed',
    'Keine Antwort',
    'No answer',
  ),
  action_no_credits: action(
    'Dein Guthaben ist aufgebraucht. Lade auf und tippe den Chip dann erneut.',
    'Your credits are used up. Top up your balance, then try the chip again.',
    'credits',
    'Kein Guthaben',
    'Out of credits',
  ),
  action_rate_limited: action(
    'Gerade zu viele Anfragen. Warte kurz und tippe den Chip dann erneut.',
    'Too many requests right now. Wait a moment, then try the chip again.',
    'rateLimit',
    'Zu viele Anfragen',
    'Too many requests',
  ),
  action_signed_out: action(
    'Du bist abgemeldet. Melde dich erneut an, um Text zu bearbeiten.',
    'You are signed out. Sign in again to edit text.',
    'signIn',
    'Bitte anmelden',
    'Please sign in',
  ),
  action_key_invalid: action(
    'Dein Anbieter hat den API-Schlüssel abgelehnt. Prüfe den Schlüssel unter Erweitert → KI-Anbieter.',
    'Your provider rejected the API key. Check the key under Advanced → AI providers.',
    'model',
    'API-Schlüssel abgelehnt',
    'API key rejected',
  ),
  action_provider_no_credits: action(
    'Bei deinem Anbieter ist kein Guthaben mehr vorhanden. Lade dort auf und tippe den Chip dann erneut.',
    'Your provider account has no credit left. Top up with your provider, then try the chip again.',
    'credits',
    'Kein Anbieterguthaben',
    'No provider credit',
  ),
  action_model_missing: action(
    'Dein Anbieter kennt das Textmodell nicht. Wähle unter Erweitert → KI-Anbieter ein anderes Modell.',
    'Your provider does not know the text model. Pick another model under Advanced → AI providers.',
    'model',
    'Modell unbekannt',
    'Model unknown',
  ),
  action_provider_address: action(
    'Dein Anbieter kennt diese Adresse nicht. Prüfe die Anbieteradresse: Endet sie auf /v1?',
    'Your provider did not find this address. Check the provider address: does it end with /v1?',
    'model',
    'Adresse nicht gefunden',
    'Address not found',
  ),
  insert_failed: { de: 'Einfügen fehlgeschlagen', en: 'Insert failed' },
  queued_failed: {
    de: 'Eine frühere Aufnahme konnte nicht eingefügt werden. Sie liegt im Verlauf.',
    en: 'An earlier recording could not be inserted. It is in your history.',
    tag: { de: 'Vorherige nicht eingefügt', en: 'Earlier one not inserted', kind: 'info', fades: false, opensHistory: true },
  },
  text_action_not_configured: action(
    'Es ist noch kein Textmodell eingerichtet. Wähle unter Erweitert → KI-Anbieter einen Anbieter und ein Modell.',
    'No text model is set up yet. Pick a provider and a model under Advanced → AI providers.',
    'model',
    'Kein Textmodell',
    'No text model',
  ),
  delivery_unavailable: {
    de: 'Ersetzen nicht mehr möglich.',
    en: 'Replacement is no longer possible.',
    tag: { de: 'Zu spät', en: 'Too late', kind: 'info', fades: true, opensHistory: false },
  },
  delivery_copied: { de: 'Cloud-Fassung liegt in der Zwischenablage.', en: 'Cloud version copied to the clipboard.' },
};
