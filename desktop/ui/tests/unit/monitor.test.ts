import { describe, expect, it } from "vitest";
import { buildSignals, cpuName, type MonitorInput } from "../../src/views/monitor/signals";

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
  it("lists the 23 signals in their layers when every source is there", () => {
    const fingerprint = {
      verdict: { timezone: "America/New_York (UTC-4)", country: "美国 (US)", purity: { score: 10, source: "x" } },
      items: [
        { key: "exit_ip", value: "2.2.2.2", verdict: "bad" },
        { key: "purity", value: "10", verdict: "ok" },
      ],
      tcp: { ja4t: "64240_2-4-8-1-3", distance: 12 },
    };
    const signals = buildSignals(
      input(
        { fingerprint, env: { maker: "Dell", model: "XPS", cpu: "Intel(R) Core(TM) i7 CPU @ 2.80GHz", os: "Windows 11" } },
        { chrome_region: { route: "A", generation: 1, ip: "1.1.1.1", exit_country: "US", errors: {}, expires_at: 9e9 }, chrome_session_country: "US" },
      ),
    );
    expect(signals.map((s) => s.key)).toEqual([
      "machine", "cpu", "gpu", "memory", "os", "timezone", "language", "fuse",
      "platform", "ip", "webrtc", "dns", "ipv6", "region",
      "link_health", "tcp_os", "link", "ja4t",
      "exit", "purity", "nature", "blacklist", "fp_exit",
    ]);
    const s = Object.fromEntries(signals.map((x) => [x.key, x]));
    expect([s.timezone.level, s.language.level, s.region.level, s.fp_exit.level]).toEqual(["warn", "warn", "ok", "bad"]);
    expect(s.region.value).toBe("一致");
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
