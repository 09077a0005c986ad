// The account data documents of the service: the export and the deletion reply.

const SECRET_KEY = /token|secret|password|api[_-]?key|authorization|cookie|credential|signature/i;

const isObject = (value: unknown): value is Record<string, unknown> =>
  typeof value === 'object' && value !== null && !Array.isArray(value);

/** True when a key anywhere inside (nested objects, objects in arrays) looks like a secret. */
function holdsSecretKey(value: unknown): boolean {
  if (Array.isArray(value)) return value.some(holdsSecretKey);
  if (!isObject(value)) return false;
  return Object.entries(value).some(([key, inner]) => SECRET_KEY.test(key) || holdsSecretKey(inner));
}

/** The export document when it keeps every rule of the service's format, else null. */
export function checkAccountExport(doc: unknown): Record<string, unknown> | null {
  if (!isObject(doc) || doc['schema_version'] !== 1) return null;
  const at = doc['exported_at'];
  if (typeof at !== 'string' || Number.isNaN(Date.parse(at))) return null;
  const readme = doc['readme'];
  if (readme !== undefined && (typeof readme !== 'string' || readme.trim() === '')) return null;
  for (const part of ['account', 'operational', 'legal_retention']) {
    if (!isObject(doc[part]) || holdsSecretKey(doc[part])) return null;
  }
  const excluded = doc['excluded'];
  if (!isObject(excluded) || !Object.values(excluded).every((v) => typeof v === 'string')) return null;
  return doc;
}

export const EXPORT_README =
  'This file holds the data your Orvi account keeps about you, as the service exported it. Sign-in secrets are never part of it.';

/** The `status` of a valid deletion reply, else null. */
export function deletionStatus(reply: unknown): 'deleted' | 'already_deleted' | null {
  if (!isObject(reply) || reply['deleted'] !== true) return null;
  const status = reply['status'];
  return status === 'deleted' || status === 'already_deleted' ? status : null;
}
