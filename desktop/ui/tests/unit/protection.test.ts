import type { Snapshot } from "../../src/bridge";
import type { BrowserReportDocument, LeakSectionDocument } from "../../src/contract/backend";
import { describe, expect, it } from "vitest";
import { applyOffers, offersTitle, protectionOffers, routeBrowserReport, type Offer } from "../../src/domain/protection";

// Sections as the browser report lists them, each naming its key.
const section = (key: LeakSectionDocument["key"], extra: object): LeakSectionDocument => ({ key, title: key, verdict: "ok", summary: "", rows: [], fix: "", ...extra });
const report = (dns: object, webrtc: object): BrowserReportDocument => ({ sections: [section("ip", {}), section("dns", dns), section("webrtc", webrtc)] });
// The repair action a section names.
const action = { label: "一键修复", action: "fix_webrtc" } as const;

describe("DNS and WebRTC offers", () => {
  it.each([
    [report({ verdict: "leak", action }, {}), {}, ["修复 代理软件 的 DNS 泄漏？"]],
    [report({ verdict: "leak", action, attribution_only: true }, {}), {}, ["启用 代理软件 的 DNS 防护？"]],
    [report({ verdict: "leak" }, {}), {}, []],
    [report({ verdict: "leak", action }, {}), { dns_guard: { enabled: true } }, []],
    [report({ verdict: "ok", action }, {}), {}, []],
    [report({}, { verdict: "leak", policy: { missing: ["chrome"] } }), {}, ["修复 WebRTC 泄漏？"]],
    [report({}, { verdict: "warn", action }), {}, ["启用 WebRTC 防护？"]],
    [report({}, { verdict: "warn" }), {}, []],
    [report({}, { verdict: "leak", policy: { missing: [] }, action }), {}, []],
    [report({}, { verdict: "leak", policy: { missing: ["edge"], supported: false } }), {}, []],
    [report({}, { verdict: "leak", policy: { missing: ["edge"], error: "x" } }), {}, []],
    // The snapshot's newer policy wins over the report's.
    [report({}, { verdict: "leak", policy: { missing: ["edge"], checked_at: 1 } }), { webrtc_policy: { enabled: true, checked_at: 2 } }, []],
    [report({}, { verdict: "leak", policy: { missing: ["edge"], checked_at: 3 } }), { webrtc_policy: { enabled: true, checked_at: 2 } }, ["修复 WebRTC 泄漏？"]],
  ])("%j with %j offers %j", (r, snapshot, titles) => {
    expect(protectionOffers(r, snapshot as Snapshot).map((o) => o.title)).toEqual(titles);
  });

  it("one confirmation for both", () => {
    const both = protectionOffers(report({ verdict: "leak", action }, { verdict: "leak", action }), {});
    expect(offersTitle(both)).toBe("启用 DNS 和 WebRTC 防护？");
  });

  const offers: Offer[] = [
    { action: "fix_dns", name: "DNS", title: "" },
    { action: "fix_webrtc", name: "WebRTC", title: "" },
  ];
  it.each([
    [{}, ["fix_dns", "fix_webrtc"], 2, []],
    [{ fix_dns: false }, ["fix_dns", "fix_webrtc"], 1, ["DNS 修复未完成。"]],
    [{ fix_dns: "err:端口被占用", fix_webrtc: false }, ["fix_dns", "fix_webrtc"], 0, ["端口被占用", "WebRTC 修复未完成。"]],
    [{ fix_dns: { cancelled: true } }, ["fix_dns"], 0, []],
    [{ fix_dns: { elevation_required: true } }, ["fix_dns"], 0, []],
  ])("replies %j", async (replies, calls, succeeded, notes) => {
    const seen: string[] = [];
    const outcome = await applyOffers(offers, async (action, onError) => {
      seen.push(action);
      const r = (replies as Record<string, unknown>)[action];
      if (typeof r === "string") {
        onError(r.slice(4));
        return false;
      }
      return r ?? true;
    });
    expect(seen).toEqual(calls);
    expect(outcome).toEqual({ succeeded, notes });
  });
});

describe("the browser report of a route", () => {
  const listed: BrowserReportDocument = { via: "R", sections: [section("dns", { verdict: "leak" }), section("webrtc", {})] };
  it.each([
    [listed, "R", listed],
    [listed, "Q", null],
    [{ sections: [] }, "R", null],
    [null, "R", null],
    [listed, "", null],
  ])("%j for %j is %j", (report, route, expected) => {
    expect(routeBrowserReport(report, route)).toEqual(expected);
  });
  it("sections are found by their key in the list; an object of sections is no longer read", async () => {
    const { reportSection } = await import("../../src/domain/protection");
    expect(reportSection(listed, "dns")).toEqual(section("dns", { verdict: "leak" }));
    expect(reportSection(listed, "ipv6")).toEqual({});
    expect(reportSection({ sections: { dns: { verdict: "leak" } } } as unknown as BrowserReportDocument, "dns")).toEqual({});
  });
});
