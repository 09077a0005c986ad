// Texts of the offline dictation card: the download question, progress, the device a model runs
// on, download failures by kind and failed actions. Merged into the main tables; "{name}" marks a value filled in.

import type { TextTable } from './textTable';

export const LOCAL_MODELS_EN: TextTable = {
  localModelsAskTitle: 'Download {model}?',
  localModelsAskBody:
    'Offline dictation needs this model on your computer: {tier}, {size}. {gives} Dictation then works without an internet connection and your recordings stay on this computer. On a metered connection the download may cost you.',
  localModelsAskBodyResume:
    'Offline dictation needs this model on your computer: {tier}, {size}, of which {done} are already downloaded. {gives} Dictation then works without an internet connection and your recordings stay on this computer. On a metered connection the download may cost you.',
  localModelsAskGivesOne: 'It dictates in {language}.',
  localModelsAskGivesMany: 'It dictates in {count} languages and recognizes the spoken language by itself.',
  localModelsAskAction: 'Download {size}',
  localModelsProgressOf: '{done} of {total}',
  localModelsSpeed: '{speed}/s',
  localModelsLeftUnderMinute: 'less than a minute left',
  localModelsLeftMinutes: 'about {minutes} min left',
  localModelsLeftHours: 'about {hours} h {minutes} min left',
  localModelsStarting: 'Starting…',
  localModelsResuming: 'Resuming…',
  localModelsWaitingNetwork: 'Waiting for a network connection…',
  localModelsWaitingConnection: 'No connection to the download server. Trying again…',
  localModelsRetry: 'Retry',
  localModelsDeviceCpu: 'Runs on the processor: {name}.',
  localModelsDeviceGpu: 'Runs on the graphics card: {name}.',
  localModelsErrorNetwork: 'The download was interrupted. Check your internet connection; Retry continues where it stopped.',
  localModelsErrorServer: 'The model server did not deliver the model. Try again later.',
  localModelsErrorVerification: 'The downloaded file was not the expected model and has been deleted. Download it again.',
  localModelsErrorDiskFull: 'There is not enough free disk space. The model needs {size}; free up space and try again.',
  localModelsErrorNoRoom: 'There is not enough free disk space for this model: it needs {needed} free, only {free} is free. Free up space and try again.',
  localModelsErrorStorage: 'The model could not be saved on this computer. Check that your user folder is writable and try again.',
  localModelsErrorCancelled: 'The download was stopped before it finished.',
  localModelsErrorGeneric: 'The download failed. Try again.',
  localModelsLoadFailed: 'The offline models could not be read. Reopen the settings to try again.',
  localModelsDownloadFailed: 'The download could not be started. Try again.',
  localModelsSelectFailed: 'This model could not be switched on. Try again.',
  localModelsRemoveFailed: 'This model could not be removed. Try again.',
  localModelsDisableFailed: 'Offline dictation could not be switched off. Try again.',
  localModelsCancelFailed: 'The download could not be stopped. Try again.',
};

export const LOCAL_MODELS_DE: TextTable = {
  localModelsAskTitle: '{model} herunterladen?',
  localModelsAskBody:
    'Für das Offline-Diktat braucht es dieses Modell auf deinem Computer: {tier}, {size}. {gives} Danach diktierst du ohne Internetverbindung und deine Aufnahmen bleiben auf diesem Computer. Über eine getaktete Verbindung kann der Download Kosten verursachen.',
  localModelsAskBodyResume:
    'Für das Offline-Diktat braucht es dieses Modell auf deinem Computer: {tier}, {size}, davon sind {done} schon heruntergeladen. {gives} Danach diktierst du ohne Internetverbindung und deine Aufnahmen bleiben auf diesem Computer. Über eine getaktete Verbindung kann der Download Kosten verursachen.',
  localModelsAskGivesOne: 'Es diktiert auf {language}.',
  localModelsAskGivesMany: 'Es diktiert in {count} Sprachen und erkennt die gesprochene Sprache selbst.',
  localModelsAskAction: 'Download {size}',
  localModelsProgressOf: '{done} von {total}',
  localModelsSpeed: '{speed}/s',
  localModelsLeftUnderMinute: 'noch weniger als eine Minute',
  localModelsLeftMinutes: 'noch etwa {minutes} Min.',
  localModelsLeftHours: 'noch etwa {hours} Std. {minutes} Min.',
  localModelsStarting: 'Wird gestartet …',
  localModelsResuming: 'Wird fortgesetzt …',
  localModelsWaitingNetwork: 'Warte auf eine Netzwerkverbindung …',
  localModelsWaitingConnection: 'Keine Verbindung zum Downloadserver. Neuer Versuch …',
  localModelsRetry: 'Erneut versuchen',
  localModelsDeviceCpu: 'Läuft auf dem Prozessor: {name}.',
  localModelsDeviceGpu: 'Läuft auf der Grafikkarte: {name}.',
  localModelsErrorNetwork: 'Der Download wurde unterbrochen. Prüfe deine Internetverbindung; „Erneut versuchen“ macht dort weiter, wo er stehen blieb.',
  localModelsErrorServer: 'Der Modellserver hat das Modell nicht geliefert. Versuche es später erneut.',
  localModelsErrorVerification: 'Die heruntergeladene Datei war nicht das erwartete Modell und wurde gelöscht. Lade es erneut herunter.',
  localModelsErrorDiskFull: 'Es ist nicht genug Speicherplatz frei. Das Modell braucht {size}; gib Speicher frei und versuche es erneut.',
  localModelsErrorNoRoom:
    'Für dieses Modell ist nicht genug Speicherplatz frei: Es braucht {needed}, frei sind nur {free}. Gib Speicher frei und versuche es erneut.',
  localModelsErrorStorage:
    'Das Modell konnte auf diesem Computer nicht gespeichert werden. Prüfe, ob dein Benutzerordner beschreibbar ist, und versuche es erneut.',
  localModelsErrorCancelled: 'Der Download wurde vor dem Ende angehalten.',
  localModelsErrorGeneric: 'Der Download ist fehlgeschlagen. Versuche es erneut.',
  localModelsLoadFailed: 'Die Offline-Modelle konnten nicht gelesen werden. Öffne die Einstellungen erneut, um es noch einmal zu versuchen.',
  localModelsDownloadFailed: 'Der Download konnte nicht gestartet werden. Versuche es erneut.',
  localModelsSelectFailed: 'Dieses Modell konnte nicht eingeschaltet werden. Versuche es erneut.',
  localModelsRemoveFailed: 'Dieses Modell konnte nicht entfernt werden. Versuche es erneut.',
  localModelsDisableFailed: 'Das Offline-Diktat konnte nicht ausgeschaltet werden. Versuche es erneut.',
  localModelsCancelFailed: 'Der Download konnte nicht angehalten werden. Versuche es erneut.',
};
