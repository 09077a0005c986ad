// Texts of the settings' Account page and the account-switch question. Merged into the main tables.

import type { TextTable } from './tables';

export const ACCOUNT_EN: TextTable = {
  accountSignedIn: 'Signed in as',
  accountUnknown: '–',
  accountSignOut: 'Sign out',
  accountDataActionsTitle: 'Your account data',
  legalAccountExport: 'Export account data',
  legalAccountDelete: 'Delete account',
  accountExportPreparing: 'Preparing…',
  accountExportSuccess: 'Saved to your downloads folder.',
  accountDeleteConfirmTitle: 'Delete this account permanently?',
  accountDeleteConfirmBody: 'Your account and the data stored with it are deleted for good. This cannot be undone.',
  accountDeleteConfirmAction: 'Delete permanently',
  accountDeleteSuccess: 'Your account was deleted.',
  confirmAccountSwitchTitle: (email: string) => (email === '' ? 'Switch to another account?' : `Switch to ${email}?`),
  confirmAccountSwitchBody: "You'll be signed out of your current account. Your chats on this device stay.",
  confirmAccountSwitchAction: 'Switch account',
};

export const ACCOUNT_DE: TextTable = {
  accountSignedIn: 'Angemeldet als',
  accountSignOut: 'Abmelden',
  accountDataActionsTitle: 'Deine Kontodaten',
  legalAccountExport: 'Kontodaten exportieren',
  legalAccountDelete: 'Konto löschen',
  accountExportPreparing: 'Wird vorbereitet…',
  accountExportSuccess: 'In deinem Download-Ordner gespeichert.',
  accountDeleteConfirmTitle: 'Dieses Konto endgültig löschen?',
  accountDeleteConfirmBody: 'Dein Konto und die dazu gespeicherten Daten werden endgültig gelöscht. Das lässt sich nicht rückgängig machen.',
  accountDeleteConfirmAction: 'Endgültig löschen',
  accountDeleteSuccess: 'Dein Konto wurde gelöscht.',
  confirmAccountSwitchTitle: (email: string) => (email === '' ? 'Zu einem anderen Konto wechseln?' : `Zu ${email} wechseln?`),
  confirmAccountSwitchBody: 'Du wirst aus deinem aktuellen Konto abgemeldet. Deine Chats auf diesem Gerät bleiben erhalten.',
  confirmAccountSwitchAction: 'Konto wechseln',
};
