// The form of a text table: English is the base, German overlays it key by key. Entries are
// texts or operations that build the text.

export type TextEntry = string | ((arg: string) => string);
export type TextTable = Readonly<Record<string, TextEntry>>;
