// Snapshot merge: a reply replaces only the members whose value changed, so unchanged parts keep
// their identity and the views that read them do not redraw.

export function deepEqual(a: unknown, b: unknown): boolean {
  if (a === b) return true;
  if (Array.isArray(a) || Array.isArray(b)) {
    if (!Array.isArray(a) || !Array.isArray(b) || a.length !== b.length) return false;
    return a.every((item, i) => deepEqual(item, b[i]));
  }
  if (a === null || b === null || typeof a !== "object" || typeof b !== "object") return false;
  const ka = Object.keys(a);
  const kb = Object.keys(b);
  if (ka.length !== kb.length) return false;
  const rb = b as Record<string, unknown>;
  const ra = a as Record<string, unknown>;
  return ka.every((k) => Object.prototype.hasOwnProperty.call(rb, k) && deepEqual(ra[k], rb[k]));
}

export function mergeSnapshot<T extends Record<string, unknown>>(current: T, reply: Record<string, unknown>): T {
  let next: T | null = null;
  for (const [key, value] of Object.entries(reply)) {
    if (!deepEqual(current[key], value)) {
      next ??= { ...current };
      (next as Record<string, unknown>)[key] = value;
    }
  }
  return next ?? current;
}

export const INITIAL_SNAPSHOT: Readonly<Record<string, unknown>> = Object.freeze({
  routes: [],
  nodes: [],
  subscriptions: [],
  bindings: [],
  health: {},
  running: false,
  busy: "",
  monitor: true,
});
