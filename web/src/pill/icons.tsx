// The pill's small glyphs, drawn in the current text colour.

const paths: Record<string, string> = {
  stop: 'M7 7h10v10H7z',
  pause: 'M7 6h3.5v12H7zM13.5 6H17v12h-3.5z',
  resume: 'M8 5.5v13l10-6.5z',
  close: 'M6.4 5 12 10.6 17.6 5 19 6.4 13.4 12 19 17.6 17.6 19 12 13.4 6.4 19 5 17.6 10.6 12 5 6.4z',
  check: 'M9.5 16.2 5.3 12l-1.4 1.4 5.6 5.6L20.1 8.4 18.7 7z',
  copy: 'M16 1H4a2 2 0 0 0-2 2v14h2V3h12zm3 4H8a2 2 0 0 0-2 2v14a2 2 0 0 0 2 2h11a2 2 0 0 0 2-2V7a2 2 0 0 0-2-2zm0 16H8V7h11z',
  sent: 'M2 21 23 12 2 3v7l15 2-15 2z',
  warning: 'M1 21h22L12 2zm12-3h-2v-2h2zm0-4h-2v-4h2z',
  error: 'M12 2a10 10 0 1 0 0 20 10 10 0 0 0 0-20zm1 15h-2v-2h2zm0-4h-2V7h2z',
  retry: 'M17.7 6.3A8 8 0 1 0 19.7 14h-2.1a6 6 0 1 1-1.4-6.2L13 11h7V4z',
  cloud: 'M19.4 10A7.5 7.5 0 0 0 5.3 8 6 6 0 0 0 6 20h13a5 5 0 0 0 .4-10z',
  device: 'M4 6h16v10H4zM2 18h20v2H2z',
  offline: 'M2 4.3 3.3 3 21 20.7 19.7 22l-2.3-2.3H6a6 6 0 0 1-1.6-11.8zM19.4 10A5 5 0 0 1 22 18.6L9.1 5.8A7.5 7.5 0 0 1 19.4 10z',
  insert: 'M19 7v4H5.8l3.6-3.6L8 6l-6 6 6 6 1.4-1.4L5.8 13H21V7z',
  spark: 'M12 2l2.4 7.6L22 12l-7.6 2.4L12 22l-2.4-7.6L2 12l7.6-2.4z',
};

export function Icon({ name, className }: { name: keyof typeof paths | string; className?: string }) {
  return (
    <svg className={className ?? 'pill-icon'} data-icon={name in paths ? name : 'error'} viewBox="0 0 24 24" aria-hidden="true" focusable="false">
      <path d={paths[name] ?? paths['error']} fill="currentColor" />
    </svg>
  );
}

export function Spinner({ className }: { className?: string }) {
  return (
    <svg className={className ?? 'pill-spinner'} viewBox="0 0 24 24" aria-hidden="true" focusable="false">
      <circle cx="12" cy="12" r="9" fill="none" stroke="currentColor" strokeWidth="2.5" strokeDasharray="40 20" strokeLinecap="round" />
    </svg>
  );
}
