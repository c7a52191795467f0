// Release versions major.minor.patch with an optional hyphen part, which comparisons ignore.

const VERSION = /^(\d+)\.(\d+)\.(\d+)(?:-.*)?$/;

export function parseVersion(text: unknown): [number, number, number] | null {
  if (typeof text !== "string") return null;
  const m = VERSION.exec(text.trim());
  return m ? [Number(m[1]), Number(m[2]), Number(m[3])] : null;
}

// Negative when a < b, zero when equal, positive when a > b; null when either is not a version.
export function compareVersions(a: unknown, b: unknown): number | null {
  const pa = parseVersion(a);
  const pb = parseVersion(b);
  if (!pa || !pb) return null;
  for (let i = 0; i < 3; i++) if (pa[i] !== pb[i]) return pa[i] - pb[i];
  return 0;
}

// A declined online version: later loads skip versions below it; junk or nothing lets all through.
export function onlineVersionAllowed(version: string, dismissed: string | null): boolean {
  const cmp = compareVersions(version, dismissed);
  return cmp === null || cmp >= 0;
}

export function shouldStoreDeclined(version: string, dismissed: string | null): boolean {
  if (parseVersion(dismissed) === null) return true;
  const cmp = compareVersions(version, dismissed);
  return cmp !== null && cmp > 0;
}
