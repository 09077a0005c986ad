// Chips page: one card per text action with its name, on/off switch, prompt and reset; at most
// three chips are on.

import { useState } from 'react';
import { fill, text, translate } from '../../../i18n/locale';
import { notify } from '../../../notices/store';
import type { TextAction } from '../../../settings/textActions';
import { Card, Confirm, TextArea, Toggle } from '../controls';
import type { PageProps } from '../pageProps';
import { CHIP_NAME_MAX, chipActions, chipName, renameChip, resetChip, setChipEnabled, setChipPrompt } from '../panelLogic';

function ChipCard({ action, props }: { action: TextAction; props: PageProps }) {
  const { settings, update, lang } = props;
  const name = chipName(action, lang);
  const [renaming, setRenaming] = useState<string | null>(null);
  const [confirming, setConfirming] = useState(false);
  const commitName = (value: string) => {
    setRenaming(null);
    update(renameChip(settings, action.id, value), 'Text');
  };
  const title = translate('confirmChipResetTitle');

  return (
    <Card>
      <div className="st-chip-head">
        {renaming === null ? (
          <h3 className="st-card-title">{name}</h3>
        ) : (
          <input
            className="st-input st-chip-name"
            autoFocus
            maxLength={CHIP_NAME_MAX}
            aria-label={text('settingsPageRenameChip', lang)}
            value={renaming}
            onChange={(e) => setRenaming(e.currentTarget.value)}
            onBlur={(e) => commitName(e.currentTarget.value)}
            onKeyDown={(e) => {
              if (e.key === 'Enter') commitName(e.currentTarget.value);
              if (e.key === 'Escape') {
                e.stopPropagation();
                setRenaming(null);
              }
            }}
          />
        )}
        <button
          type="button"
          className="st-icon-button"
          title={text('settingsPageRenameChip', lang)}
          aria-label={fill(text('settingsPageRenameNamed', lang), 'value', name)}
          onClick={() => setRenaming(name)}
        >
          ✎
        </button>
        <button
          type="button"
          className="st-icon-button"
          title={text('settingsPageResetToDefault', lang)}
          aria-label={fill(text('settingsPageResetNamed', lang), 'value', name)}
          onClick={() => setConfirming(true)}
        >
          ↺
        </button>
      </div>
      <Toggle
        label={text('promptChipEnabled')}
        name={`${name} ${text('promptChipEnabled')}`}
        checked={action.enabled}
        onChange={(on) => {
          const result = setChipEnabled(settings, action.id, on);
          if ('limit' in result) {
            notify({
              key: 'text-action-limit',
              kind: 'info',
              text: text('settingsPageMaximumThreeChipsTurn', lang),
            });
            return;
          }
          update(result.settings, 'Text');
        }}
      />
      <TextArea
        label={text('promptChipPrompt')}
        name={fill(text('settingsPagePromptForNamed', lang), 'value', name)}
        value={action.prompt}
        onChange={(v) => update(setChipPrompt(settings, action.id, v), 'Text')}
      />
      {confirming && (
        <Confirm
          title={typeof title === 'function' ? title(name) : title}
          message={text('confirmChipResetBody')}
          action={text('confirmActionReset')}
          danger
          onCancel={() => setConfirming(false)}
          onConfirm={() => {
            setConfirming(false);
            update(resetChip(settings, action.id), 'Text');
          }}
        />
      )}
    </Card>
  );
}

export function ChipsPage(props: PageProps) {
  return (
    <>
      {chipActions(props.settings).map((action) => (
        <ChipCard key={action.id} action={action} props={props} />
      ))}
    </>
  );
}
