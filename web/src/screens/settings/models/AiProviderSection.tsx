// The Advanced page's "AI provider" section: the vendor's service or the user's own keys. The
// caller frames it (a collapsible section of the Advanced page, a card elsewhere).

import { useState } from 'react';
import { Confirm, Segmented } from '../controls';
import { sayer, type PageProps } from '../pageProps';

export function AiProviderSection({ settings, update, lang }: Pick<PageProps, 'settings' | 'update' | 'lang'>) {
  const say = sayer(lang);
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
        label={say('AI provider', 'KI-Anbieter')}
        hideLabel
        value={source}
        options={[
          { value: 'orviki', label: 'Orvi Software' },
          { value: 'byok', label: say('Own API key', 'Eigener API-Schlüssel') },
        ]}
        onChange={choose}
        note={
          source === 'byok'
            ? say(
                'Dictation and text run at your provider on your own account. Provider, model and key are set under Models.',
                'Diktat und Text laufen bei deinem Anbieter auf deine Kosten. Anbieter, Modell und Schlüssel stehen unter „Modelle“.',
              )
            : say('Dictation and text run over your Orvi account. No API key needed.', 'Diktat und Text laufen über dein Orvi-Konto. Du brauchst keinen API-Schlüssel.')
        }
      />
      {confirming && (
        <Confirm
          title={say('Use your own API keys?', 'Eigene API-Schlüssel nutzen?')}
          message={say('You can switch back any time.', 'Du kannst jederzeit zurückwechseln.')}
          action={say('Switch', 'Umstellen')}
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
