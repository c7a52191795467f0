// The DNS and WebRTC repairs a finished browser report offers, and their one confirmation.
import { obj, text, type Obj } from "./values";
import type { Snapshot } from "../bridge";

// A browser report's section of that key: the report lists its sections, each naming its key.
export function reportSection(report: Obj | null, key: string): Obj {
  if (!report || !Array.isArray(report.sections)) return {};
  return obj(report.sections.find((s) => obj(s).key === key));
}

// The snapshot's browser report when it belongs to the route: the report names the route as `via`.
export function routeBrowserReport(report: unknown, route: string): Obj | null {
  const r = obj(report);
  return route && r.via === route ? r : null;
}

function reportTime(r: Obj): number | null {
  for (const t of [r.checked_at, r.opened_at]) if (typeof t === "number" && Number.isFinite(t)) return t;
  return null;
}

// The route's browser report: the newer of the checks page's own result and the snapshot's. A
// result of the page's own without a time (a failed check) is the one just made.
export function newerBrowserReport(own: Obj | null | undefined, report: unknown, route: string): Obj | null {
  const shared = routeBrowserReport(report, route);
  if (!own || !shared) return own ?? shared;
  const ownTime = reportTime(own);
  const sharedTime = reportTime(shared);
  return ownTime !== null && sharedTime !== null && sharedTime > ownTime ? shared : own;
}

function checkedAt(v: Obj): number {
  return typeof v.checked_at === "number" ? v.checked_at : -Infinity;
}

export function currentWebrtcPolicy(section: Obj, snapshot: Snapshot): Obj {
  const a = obj(section.policy);
  const b = obj(snapshot.webrtc_policy);
  if (Object.keys(b).length === 0) return a;
  if (Object.keys(a).length === 0) return b;
  return checkedAt(a) > checkedAt(b) ? a : b;
}

function isEnabled(v: Obj): boolean {
  return v.enabled === true;
}

export interface Offer {
  action: "fix_dns" | "fix_webrtc";
  name: string;
  title: string;
}

export function protectionOffers(report: Obj | null, snapshot: Snapshot): Offer[] {
  const offers: Offer[] = [];
  const dns = reportSection(report, "dns");
  if (dns.verdict === "leak" && dns.action && !isEnabled(obj(snapshot.dns_guard))) {
    const program = text(obj(dns.action).client) || "代理软件";
    offers.push({
      action: "fix_dns",
      name: "DNS",
      title: dns.attribution_only === true ? `启用 ${program} 的 DNS 防护？` : `修复 ${program} 的 DNS 泄漏？`,
    });
  }
  const webrtc = reportSection(report, "webrtc");
  if (webrtc.verdict === "leak" || webrtc.verdict === "warn") {
    const policy = currentWebrtcPolicy(webrtc, snapshot);
    const usable = !isEnabled(policy) && policy.supported !== false && !policy.error;
    const wanted = Array.isArray(policy.missing) ? policy.missing.length > 0 : !!webrtc.action;
    if (usable && wanted) {
      offers.push({ action: "fix_webrtc", name: "WebRTC", title: webrtc.verdict === "leak" ? "修复 WebRTC 泄漏？" : "启用 WebRTC 防护？" });
    }
  }
  return offers;
}

export function offersTitle(offers: Offer[]): string {
  return offers.length > 1 ? "启用 DNS 和 WebRTC 防护？" : (offers[0]?.title ?? "");
}

// Runs the chosen repairs in turn; a cancelled one or one that needs elevation ends the run.
export async function applyOffers(
  offers: Offer[],
  run: (action: Offer["action"], onError: (e: string) => void) => Promise<unknown>,
): Promise<{ succeeded: number; notes: string[] }> {
  const notes: string[] = [];
  let succeeded = 0;
  for (const offer of offers) {
    let error = "";
    const value = await run(offer.action, (e) => (error = e));
    if (value === false) {
      notes.push(error || `${offer.name} 修复未完成。`);
      continue;
    }
    const v = obj(value);
    if (v.cancelled === true || v.elevation_required === true) break;
    succeeded++;
  }
  return { succeeded, notes };
}
