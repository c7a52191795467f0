// Moments of the page's start, as performance marks named "tarvel-" + name; the shell reads them
// with the page's mount report, which shows where the time before the first drawn snapshot goes.
export function markOnce(name: string): void {
  if (typeof performance === "undefined" || typeof performance.mark !== "function") return;
  const full = `tarvel-${name}`;
  if (performance.getEntriesByName(full, "mark").length === 0) performance.mark(full);
}
