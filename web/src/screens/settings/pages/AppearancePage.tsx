// Appearance page: theme, accent colour, interface scale and interface language.

import { text } from '../../../i18n/locale';
import { Card, Segmented, Select } from '../controls';
import { withValue, type PageProps } from '../pageProps';

export function AppearancePage({ settings, update, lang, capabilities }: PageProps) {
  const g = settings.general;
  const set = (key: string, value: unknown) => update(withValue(settings, 'general', key, value), 'Appearance');
  const systemColors = capabilities?.['systemColors'] !== false;
  const accents = [
    ...(systemColors ? [{ value: 'system', label: text('settingsPageSystemColor', lang) }] : []),
    { value: 'app', label: text('settingsPageAppBlue', lang) },
  ];
  return (
    <Card title={text('settingsPageAppearance', lang)}>
      <Segmented
        label={text('settingsPageTheme', lang)}
        value={String(g['theme'])}
        options={[
          { value: 'system', label: 'System' },
          { value: 'light', label: text('settingsPageLight', lang) },
          { value: 'dark', label: text('settingsPageDark', lang) },
        ]}
        onChange={(v) => set('theme', v)}
      />
      <Select
        label={text('settingsPageAccentColor', lang)}
        value={systemColors ? String(g['accentSource']) : 'app'}
        options={accents}
        onChange={(v) => set('accentSource', v)}
        {...(systemColors ? {} : { note: text('settingsPageSystemColorsAreNot', lang) })}
      />
      <Segmented
        label={text('settingsPageInterfaceScale', lang)}
        value={typeof g['interfaceScale'] === 'number' ? g['interfaceScale'] : 100}
        options={[90, 100, 110, 125].map((v) => ({ value: v, label: `${v}%` }))}
        onChange={(v) => set('interfaceScale', v)}
      />
      <Select
        label={text('settingsPageLanguage', lang)}
        value={String(g['language'])}
        options={[
          { value: 'en', label: text('settingsPageEnglish', lang) },
          { value: 'de', label: text('settingsPageGerman', lang) },
        ]}
        onChange={(v) => set('language', v)}
      />
    </Card>
  );
}
