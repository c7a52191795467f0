// The DNS and WebRTC repairs a finished browser report offers, and their one confirmation.
import type { BrowserReportDocument, LeakSectionDocument, WebrtcPolicyDocument } from "../contract/backend";
import { commonReplyOf } from "../contract/actions";
import { obj } from "./values";
import type { Snapshot } from "../bridge";

type Report = BrowserReportDocument;

// A browser report's section of that key: the report lists its sections, each naming its key.
export function reportSection(report: Report | null, key: LeakSectionDocument["key"]): Partial<LeakSectionDocument> {
  if (!report || !Array.isArray(report.sections)) return {};
  return report.sections.find((s) => obj(s).key === key) ?? {};
}

// The snapshot's browser report when it belongs to the route: the report names the route as `via`.
export function routeBrowserReport(report: Report | null | undefined, route: string): Report | null {
  return report && route && report.via === route ? report : null;
}

function reportTime(r: Report): number | null {
  for (const t of [r.checked_at, r.opened_at]) if (typeof t === "number" && Number.isFinite(t)) return t;
  return null;
}

// The route's browser report: the newer of the checks page's own result and the snapshot's. A
// result of the page's own without a time (a failed check) is the one just made.
export function newerBrowserReport(own: Report | null | undefined, report: Report | null | undefined, route: string): Report | null {
  const shared = routeBrowserReport(report, route);
  if (!own || !shared) return own ?? shared;
  const ownTime = reportTime(own);
  const sharedTime = reportTime(shared);
  return ownTime !== null && sharedTime !== null && sharedTime > ownTime ? shared : own;
}

function checkedAt(v: WebrtcPolicyDocument): number {
  return typeof v.checked_at === "number" ? v.checked_at : -Infinity;
}

export function currentWebrtcPolicy(section: Partial<LeakSectionDocument>, snapshot: Snapshot): WebrtcPolicyDocument {
  const a = section.policy ?? {};
  const b = snapshot.webrtc_policy ?? {};
  if (Object.keys(b).length === 0) return a;
  if (Object.keys(a).length === 0) return b;
  return checkedAt(a) > checkedAt(b) ? a : b;
}

export interface Offer {
  action: "fix_dns" | "fix_webrtc";
  name: string;
  title: string;
}

export function protectionOffers(report: Report | null, snapshot: Snapshot): Offer[] {
  const offers: Offer[] = [];
  const dns = reportSection(report, "dns");
  // The report's repair action names no program (only the WebRTC section carries one today), so
  // the DNS offer speaks of the proxy program in general.
  if (dns.verdict === "leak" && dns.action && snapshot.dns_guard?.enabled !== true) {
    const program = "代理软件";
    offers.push({
      action: "fix_dns",
      name: "DNS",
      title: dns.attribution_only === true ? `启用 ${program} 的 DNS 防护？` : `修复 ${program} 的 DNS 泄漏？`,
    });
  }
  const webrtc = reportSection(report, "webrtc");
  if (webrtc.verdict === "leak" || webrtc.verdict === "warn") {
    const policy = currentWebrtcPolicy(webrtc, snapshot);
    const usable = policy.enabled !== true && policy.supported !== false && !policy.error;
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
    const v = commonReplyOf(value);
    if (v.cancelled === true || v.elevation_required === true) break;
    succeeded++;
  }
  return { succeeded, notes };
}
