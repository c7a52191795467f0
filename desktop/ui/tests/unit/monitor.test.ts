import { describe, expect, it } from "vitest";
import type { AllChecksDocument, FingerprintDocument, LocalEnvironmentDocument } from "../../src/contract/actions";
import { buildSignals, cpuName, type MonitorInput } from "../../src/views/monitor/signals";
import { recordedValue } from "./documents";

const now = new Date("2026-05-01T08:00:00Z");
function input(extra: Partial<MonitorInput> = {}, snapshot: Record<string, unknown> = {}): MonitorInput {
  return {
    snapshot: { running: true, system_proxy: "127.0.0.1:7901", route_generation: 1, routes: [{ name: "A" }], health: { A: { connection: "ok", ip: "1.1.1.1", expected: "1.1.1.1" } }, ...snapshot },
    route: "A",
    active: true,
    reputation: null,
    fingerprint: null,
    platform: null,
    browser: null,
    checking: "",
    env: null,
    pageTimeZone: "Asia/Shanghai",
    pageLanguage: "zh-CN",
    now,
    ...extra,
  };
}
const byKey = (i: MonitorInput) => Object.fromEntries(buildSignals(i).map((s) => [s.key, s]));

describe("monitor signals", () => {
  it("lists the signals in their layers from the recorded fingerprint and local environment", () => {
    const fingerprint = recordedValue("exit-fingerprint") as FingerprintDocument;
    const env = recordedValue("local-environment") as LocalEnvironmentDocument;
    const region = { chrome_region: { route: "A", generation: 1, ip: "1.1.1.1", exit_country: "US", errors: {}, expires_at: 9e9 }, chrome_session_country: "US" };
    const signals = buildSignals(input({ fingerprint, env }, region));
    expect(signals.map((s) => s.key)).toEqual([
      "machine", "cpu", "gpu", "memory", "os", "timezone", "language", "fuse",
      "platform", "ip", "webrtc", "dns", "ipv6", "region",
      "link_health", "tcp_os", "link", "ja4t",
      "exit", "purity", "nature", "blacklist",
    ]);
    const s = Object.fromEntries(signals.map((x) => [x.key, x]));
    // The report's own time zone and country against the page's Shanghai and zh-CN.
    expect([s.timezone.value, s.timezone.level]).toEqual(["Asia/Shanghai / America/New_York", "warn"]);
    expect([s.language.value, s.language.level]).toEqual(["zh-CN / US", "warn"]);
    // The first display adapter that is not a basic, virtual or remote one.
    expect([s.gpu.value, s.gpu.level]).toEqual(["NVIDIA GeForce RTX 3060", "ok"]);
    expect([s.purity.value, s.purity.level]).toEqual(["35/100 · 中风险", "warn"]);
    expect([s.region.level, s.region.value]).toEqual(["ok", "一致"]);
    // The page's time zone at the exit's offset is as good as the same name.
    expect(byKey(input({ fingerprint, pageTimeZone: "America/Toronto" })).timezone.level).toBe("ok");
    // The detection page's exit shows only when it differs from the route's.
    const moved = { ...fingerprint, items: fingerprint.items.map((i) => (i.key === "exit_ip" ? { ...i, verdict: "bad" } : i)) };
    expect(byKey(input({ fingerprint: moved })).fp_exit.level).toBe("bad");
  });

  it.each([
    ["all-checks-region-skipped", "已跳过", "unknown"],
    ["all-checks-region-failed", "未完成", "warn"],
  ])("the combined checks' region step of %s reads %s", (name, value, level) => {
    const { region } = recordedValue(name) as AllChecksDocument;
    expect(byKey(input({ region })).region).toMatchObject({ label: "Chrome 地区", value, level });
  });

  it.each([
    [{}, {}, "ok", "1.1.1.1"],
    [{}, { health: { A: { connection: "ok", ip: "9.9.9.9", exit: "mismatch", expected: "1.1.1.1" } } }, "bad", "9.9.9.9"],
    [{ reputation: { error: "超时" } }, {}, "warn", "未完成"],
    [{}, { health: { A: { connection: "ok", ip: "1.1.1.1" } } }, "unknown", "1.1.1.1"],
    [{}, { exit_guard_states: { A: "报警：出口已变化" } }, "bad", "出口已变化"],
    [{}, { exit_guard_states: { A: "等待核验" } }, "warn", "等待核验"],
    [{}, { exit_guard_states: { A: "出口正常" } }, "ok", "1.1.1.1"],
    [{ checking: "ip" as const }, { health: {} }, "checking", "—"],
  ])("exit signal with %j and %j is %s", (extra, snapshot, level, value) => {
    const exit = byKey(input(extra, snapshot)).exit;
    expect([exit.level, exit.value]).toEqual([level, value]);
  });

  it("a signal without data waits for its check", () => {
    expect(byKey(input({ checking: "all" })).dns.level).toBe("checking");
    expect(byKey(input({ checking: "platform" })).dns.level).toBe("idle");
  });

  it.each([
    ["Intel(R) Core(TM) i7-1165G7 CPU @ 2.80GHz", "Intel Core i7-1165G7"],
    ["AMD Ryzen 7 5800X 8-Core Processor", "AMD Ryzen 7 5800X"],
    ["12th Gen Intel(R) Core(TM) i5-12400", "Intel Core i5-12400"],
  ])("processor %s reads %s", (raw, shown) => {
    expect(cpuName(raw)).toBe(shown);
  });
});
