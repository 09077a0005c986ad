// The Advanced page's "AI provider" section: the vendor's service or the user's own keys. The
// caller frames it (a collapsible section of the Advanced page, a card elsewhere).

import { useState } from 'react';
import { pick } from '../../../i18n/locale';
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
        label={pick('KI-Anbieter', 'AI provider', lang)}
        hideLabel
        value={source}
        options={[
          { value: 'orviki', label: 'Orvi Software' },
          { value: 'byok', label: pick('Eigener API-Schlüssel', 'Own API key', lang) },
        ]}
        onChange={choose}
        note={
          source === 'byok'
            ? pick(
                'Diktat und Text laufen bei deinem Anbieter auf deine Kosten. Anbieter, Modell und Schlüssel stehen unter „Modelle“.',
                'Dictation and text run at your provider on your own account. Provider, model and key are set under Models.',
                lang,
              )
            : pick(
                'Diktat und Text laufen über dein Orvi-Konto. Du brauchst keinen API-Schlüssel.',
                'Dictation and text run over your Orvi account. No API key needed.',
                lang,
              )
        }
      />
      {confirming && (
        <Confirm
          title={pick('Eigene API-Schlüssel nutzen?', 'Use your own API keys?', lang)}
          message={pick('Du kannst jederzeit zurückwechseln.', 'You can switch back any time.', lang)}
          action={pick('Umstellen', 'Switch', lang)}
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
