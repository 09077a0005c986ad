// Pill page: whether the pill shows, its style, position and size, and its text-action chips.

import { text } from '../../../i18n/locale';
import { Card, Segmented, Slider, Toggle } from '../controls';
import { withValue, type PageProps } from '../pageProps';

export function PillPage({ settings, update, lang }: PageProps) {
  const g = settings.general;
  const set = (key: string, value: unknown) => update(withValue(settings, 'general', key, value), 'Pill');
  return (
    <Card title="Pill">
      <Toggle label={text('settingsPageShowPill', lang)} checked={g['pillEnabled'] === true} onChange={(v) => set('pillEnabled', v)} />
      {g['pillEnabled'] === true && (
        <>
          <Segmented
            label={text('settingsPageStyle', lang)}
            value={String(g['pillStyle'])}
            options={[
              { value: 'normal', label: 'Normal' },
              { value: 'mini', label: 'Mini' },
            ]}
            onChange={(v) => set('pillStyle', v)}
          />
          <Segmented
            label="Position"
            value={String(g['pillPosition'])}
            options={[
              { value: 'top', label: text('settingsPageTop', lang) },
              { value: 'bottom', label: text('settingsPageBottom', lang) },
            ]}
            onChange={(v) => set('pillPosition', v)}
          />
          <Slider
            label={text('settingsPageSize', lang)}
            value={typeof g['pillSize'] === 'number' ? g['pillSize'] : 30}
            min={10}
            max={100}
            step={10}
            onChange={(v) => set('pillSize', v)}
          />
          <Toggle label={text('settingsPageTextActionsOnThe', lang)} checked={g['pillChips'] === true} onChange={(v) => set('pillChips', v)} />
          {g['pillChips'] === true && (
            <Segmented
              label={text('settingsPageExpand', lang)}
              value={String(g['pillExpand'])}
              options={[
                { value: 'hover', label: text('settingsPageOnHover', lang) },
                { value: 'click', label: text('settingsPageOnClick', lang) },
              ]}
              onChange={(v) => set('pillExpand', v)}
            />
          )}
        </>
      )}
    </Card>
  );
}
