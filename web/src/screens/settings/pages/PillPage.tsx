// Pill page: whether the pill shows, its style, position and size, and its text-action chips.

import { pick } from '../../../i18n/locale';
import { Card, Segmented, Slider, Toggle } from '../controls';
import { withValue, type PageProps } from '../pageProps';

export function PillPage({ settings, update, lang }: PageProps) {
  const g = settings.general;
  const set = (key: string, value: unknown) => update(withValue(settings, 'general', key, value), 'Pill');
  return (
    <Card title="Pill">
      <Toggle label={pick('Pill anzeigen', 'Show pill', lang)} checked={g['pillEnabled'] === true} onChange={(v) => set('pillEnabled', v)} />
      {g['pillEnabled'] === true && (
        <>
          <Segmented
            label={pick('Design', 'Style', lang)}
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
              { value: 'top', label: pick('Oben', 'Top', lang) },
              { value: 'bottom', label: pick('Unten', 'Bottom', lang) },
            ]}
            onChange={(v) => set('pillPosition', v)}
          />
          <Slider
            label={pick('Größe', 'Size', lang)}
            value={typeof g['pillSize'] === 'number' ? g['pillSize'] : 30}
            min={10}
            max={100}
            step={10}
            onChange={(v) => set('pillSize', v)}
          />
          <Toggle
            label={pick('Textaktionen am Pill', 'Text actions on the pill', lang)}
            checked={g['pillChips'] === true}
            onChange={(v) => set('pillChips', v)}
          />
          {g['pillChips'] === true && (
            <Segmented
              label={pick('Aufklappen', 'Expand', lang)}
              value={String(g['pillExpand'])}
              options={[
                { value: 'hover', label: pick('Beim Hinfahren', 'On hover', lang) },
                { value: 'click', label: pick('Per Klick', 'On click', lang) },
              ]}
              onChange={(v) => set('pillExpand', v)}
            />
          )}
        </>
      )}
    </Card>
  );
}
