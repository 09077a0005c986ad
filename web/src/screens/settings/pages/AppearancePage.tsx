// Appearance page: theme, accent colour, interface scale and interface language.

import { pick } from '../../../i18n/locale';
import { Card, Segmented, Select } from '../controls';
import { withValue, type PageProps } from '../pageProps';

export function AppearancePage({ settings, update, lang, capabilities }: PageProps) {
  const g = settings.general;
  const set = (key: string, value: unknown) => update(withValue(settings, 'general', key, value), 'Appearance');
  const systemColors = capabilities?.['systemColors'] !== false;
  const accents = [
    ...(systemColors ? [{ value: 'system', label: pick('Systemfarbe', 'System color', lang) }] : []),
    { value: 'app', label: pick('App-Blau', 'App blue', lang) },
  ];
  return (
    <Card title={pick('Darstellung', 'Appearance', lang)}>
      <Segmented
        label={pick('Design', 'Theme', lang)}
        value={String(g['theme'])}
        options={[
          { value: 'system', label: 'System' },
          { value: 'light', label: pick('Hell', 'Light', lang) },
          { value: 'dark', label: pick('Dunkel', 'Dark', lang) },
        ]}
        onChange={(v) => set('theme', v)}
      />
      <Select
        label={pick('Akzentfarbe', 'Accent color', lang)}
        value={systemColors ? String(g['accentSource']) : 'app'}
        options={accents}
        onChange={(v) => set('accentSource', v)}
        {...(systemColors
          ? {}
          : { note: pick('Systemfarben sind auf diesem System nicht verfügbar.', 'System colors are not available on this system.', lang) })}
      />
      <Segmented
        label={pick('Oberflächengröße', 'Interface scale', lang)}
        value={typeof g['interfaceScale'] === 'number' ? g['interfaceScale'] : 100}
        options={[90, 100, 110, 125].map((v) => ({ value: v, label: `${v}%` }))}
        onChange={(v) => set('interfaceScale', v)}
      />
      <Select
        label={pick('Sprache', 'Language', lang)}
        value={String(g['language'])}
        options={[
          { value: 'en', label: pick('Englisch', 'English', lang) },
          { value: 'de', label: pick('Deutsch', 'German', lang) },
        ]}
        onChange={(v) => set('language', v)}
      />
    </Card>
  );
}
