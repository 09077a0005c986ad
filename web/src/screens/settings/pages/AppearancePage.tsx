// Appearance page: theme, accent colour, interface scale and interface language.

import { Card, Segmented, Select } from '../controls';
import { sayer, withValue, type PageProps } from '../pageProps';

export function AppearancePage({ settings, update, lang, capabilities }: PageProps) {
  const say = sayer(lang);
  const g = settings.general;
  const set = (key: string, value: unknown) => update(withValue(settings, 'general', key, value), 'Appearance');
  const systemColors = capabilities?.['systemColors'] !== false;
  const accents = [
    ...(systemColors ? [{ value: 'system', label: say('System color', 'Systemfarbe') }] : []),
    { value: 'app', label: say('App blue', 'App-Blau') },
  ];
  return (
    <Card title={say('Appearance', 'Darstellung')}>
      <Segmented
        label={say('Theme', 'Design')}
        value={String(g['theme'])}
        options={[
          { value: 'system', label: 'System' },
          { value: 'light', label: say('Light', 'Hell') },
          { value: 'dark', label: say('Dark', 'Dunkel') },
        ]}
        onChange={(v) => set('theme', v)}
      />
      <Select
        label={say('Accent color', 'Akzentfarbe')}
        value={systemColors ? String(g['accentSource']) : 'app'}
        options={accents}
        onChange={(v) => set('accentSource', v)}
        {...(systemColors ? {} : { note: say('System colors are not available on this system.', 'Systemfarben sind auf diesem System nicht verfügbar.') })}
      />
      <Segmented
        label={say('Interface scale', 'Oberflächengröße')}
        value={typeof g['interfaceScale'] === 'number' ? g['interfaceScale'] : 100}
        options={[90, 100, 110, 125].map((v) => ({ value: v, label: `${v}%` }))}
        onChange={(v) => set('interfaceScale', v)}
      />
      <Select
        label={say('Language', 'Sprache')}
        value={String(g['language'])}
        options={[
          { value: 'en', label: say('English', 'Englisch') },
          { value: 'de', label: say('German', 'Deutsch') },
        ]}
        onChange={(v) => set('language', v)}
      />
    </Card>
  );
}
