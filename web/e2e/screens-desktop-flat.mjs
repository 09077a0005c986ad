// The desktop main road on a screen without a compositing manager: the same run as
// screens-desktop.mjs, where the pill window takes the shape of its bar.
process.env.ORVI_E2E_COMPOSITOR = '0';
await import('./screens-desktop.mjs');
