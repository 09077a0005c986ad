// Pill page: whether the pill shows, its style, position and size, and its text-action chips.

import { Card, Segmented, Slider, Toggle } from '../controls';
import { sayer, withValue, type PageProps } from '../pageProps';

export function PillPage({ settings, update, lang }: PageProps) {
  const say = sayer(lang);
  const g = settings.general;
  const set = (key: string, value: unknown) => update(withValue(settings, 'general', key, value), 'Pill');
  return (
    <Card title="Pill">
      <Toggle label={say('Show pill', 'Pill anzeigen')} checked={g['pillEnabled'] === true} onChange={(v) => set('pillEnabled', v)} />
      {g['pillEnabled'] === true && (
        <>
          <Segmented label={say('Style', 'Design')} value={String(g['pillStyle'])} options={[{ value: 'normal', label: 'Normal' }, { value: 'mini', label: 'Mini' }]} onChange={(v) => set('pillStyle', v)} />
          <Segmented
            label="Position"
            value={String(g['pillPosition'])}
            options={[
              { value: 'top', label: say('Top', 'Oben') },
              { value: 'bottom', label: say('Bottom', 'Unten') },
            ]}
            onChange={(v) => set('pillPosition', v)}
          />
          <Slider label={say('Size', 'Größe')} value={typeof g['pillSize'] === 'number' ? g['pillSize'] : 30} min={10} max={100} step={10} onChange={(v) => set('pillSize', v)} />
          <Toggle label={say('Text actions on the pill', 'Textaktionen am Pill')} checked={g['pillChips'] === true} onChange={(v) => set('pillChips', v)} />
          {g['pillChips'] === true && (
            <Segmented
              label={say('Expand', 'Aufklappen')}
              value={String(g['pillExpand'])}
              options={[
                { value: 'hover', label: say('On hover', 'Beim Hinfahren') },
                { value: 'click', label: say('On click', 'Per Klick') },
              ]}
              onChange={(v) => set('pillExpand', v)}
            />
          )}
        </>
      )}
    </Card>
  );
}
