// Root of the visible application windows ("chat-N"), and of index.html outside the app.

import { StatusLine } from './StatusLine';

export function AppWindowRoot({ label }: { label: string | null }) {
  return (
    <div className="app-shell" data-root="app-window" data-window={label ?? ''}>
      <header className="app-title">Orvi</header>
      <main className="chat-surface">
        <StatusLine label={label} />
      </main>
    </div>
  );
}
