// The Advanced page's "AI provider" section: the vendor's service or the user's own keys. The
// caller frames it (a collapsible section of the Advanced page, a card elsewhere).

import { useState } from 'react';
import { text } from '../../../i18n/locale';
import { Confirm, Segmented } from '../controls';
import type { PageProps } from '../pageProps';

export function AiProviderSection({ settings, update, lang }: Pick<PageProps, 'settings' | 'update' | 'lang'>) {
  const [confirming, setConfirming] = useState(false);
  const source = (settings as Record<string, unknown>)['modelSource'] === 'byok' ? 'byok' : 'orviki';
  const choose = (next: 'orviki' | 'byok') => {
    if (next === source) return;
    if (next === 'orviki') update({ ...settings, modelSource: 'orviki' }, 'Advanced');
    else setConfirming(true);
  };
  return (
    <>
      <Segmented
        label={text('settingsPageAIProvider', lang)}
        hideLabel
        value={source}
        options={[
          { value: 'orviki', label: 'Orvi Software' },
          { value: 'byok', label: text('modelsPageOwnApiKey', lang) },
        ]}
        onChange={choose}
        note={source === 'byok' ? text('modelsPageByokNote', lang) : text('modelsPageOrviNote', lang)}
      />
      {confirming && (
        <Confirm
          title={text('modelsPageByokConfirmTitle', lang)}
          message={text('modelsPageByokConfirmBody', lang)}
          action={text('modelsPageByokConfirmAction', lang)}
          onConfirm={() => {
            setConfirming(false);
            update({ ...settings, modelSource: 'byok' }, 'Models');
          }}
          onCancel={() => setConfirming(false)}
        />
      )}
    </>
  );
}
