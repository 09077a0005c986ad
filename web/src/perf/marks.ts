// Start-up marks: named performance marks; with the page's query parameter perf=1 each is also
// printed to the debug console. Marking never fails.

export function mark(name: string, search: string = typeof location === 'undefined' ? '' : location.search): void {
  try {
    performance.mark(name);
    if (new URLSearchParams(search).get('perf') === '1') {
      console.debug(`[perf] mark ${name} @ ${performance.now().toFixed(1)}ms`);
    }
  } catch {
    // Marks are a diagnostic aid only.
  }
}
