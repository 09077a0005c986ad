// The typing view's records in the diagnostics log.

import { operations } from '../../bridge';

export function log(source: string, message: string): void {
  void operations().logDiagnostics(source, message);
}
