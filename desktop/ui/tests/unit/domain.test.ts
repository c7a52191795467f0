import { describe, expect, it } from "vitest";
import type { ClientCheckReportDocument } from "../../src/contract/actions";
import { chromeRegionState } from "../../src/domain/chromeRegion";
import { exitCheckStep, type ExitStepInput } from "../../src/domain/guide";
import { runRepairRounds, type RepairStep } from "../../src/domain/launchCheck";
import { connectionFailureReason, filterLogGroups, groupLogLines } from "../../src/domain/logs";
import { testAllNames } from "../../src/domain/nodes";
import { PROBE_SITES, routeProbeDomains } from "../../src/domain/probeDomains";
import { expectedExit, routeActive, routeHealthLabel, routeRuns, systemProxyRoute } from "../../src/domain/routes";
import type { Snapshot } from "../../src/bridge";
import type { Obj } from "../../src/domain/values";
import { languageLevel, riskSummary, timezoneLevel, type Signal } from "../../src/views/monitor/signals";

const routes = [
  { name: "A", port: 7901 },
  { name: "B", port: 7902 },
];

describe("route activity", () => {
  it.each([
    [{ running: false }, "A", false, false],
    [{ running: true }, "B", true, false],
    [{ running: true, system_proxy: "127.0.0.1:7901" }, "B", true, true],
    [{ running: true, single_route: true, system_proxy: "127.0.0.1:7901" }, "B", false, false],
    [{ running: true, single_route: true, system_proxy: "127.0.0.1:7901" }, "A", true, true],
    [{ running: true, single_route: true, system_proxy_route: "B", system_proxy: "x" }, "B", true, true],
    [{ running: true, single_route: true, capture: true, capture_active: true }, "B", true, true],
    [{ running: true, single_route: true, smart_routing: { enabled: true }, system_proxy: "x" }, "B", true, true],
    [{ running: true, single_route: true, smart_routing: { enabled: 1 }, system_proxy: "x" }, "B", false, false],
  ])("%j: %s runs %s, active %s", (extra, name, runs, active) => {
    const snapshot = { routes, ...extra };
    expect(routeRuns(snapshot, name)).toBe(runs);
    expect(routeActive(snapshot, name)).toBe(active);
  });

  it("the system-proxy route is the named one, else the first", () => {
    expect(systemProxyRoute({ routes, system_proxy_route: "B" })?.name).toBe("B");
    expect(systemProxyRoute({ routes, system_proxy_route: "gone" })?.name).toBe("A");
    expect(systemProxyRoute({ routes: [] })).toBeNull();
  });

  it.each([
    [{ health: { A: { connection: "ok" } } }, "正常", "ok"],
    [{ health: { A: { connection: "ok", exit: "mismatch" } } }, "出口不匹配", "bad"],
    [{ health: { A: { connection: "failed" } } }, "检测失败", "bad"],
    [{ health: {} }, "等待检测", "neutral"],
    [{ health: { A: { connection: "ok" } }, exit_guard_states: { A: "报警：出口漂移" } }, "出口漂移", "bad"],
    [{ health: { A: { connection: "ok" } }, exit_guard_states: { A: "等待核验" } }, "等待核验", "neutral"],
    [{ health: { A: { connection: "ok" } }, exit_guard_states: { A: "报警：出口漂移" }, exit_guard_enabled: false }, "正常", "ok"],
    [{ running: false }, "未启动", "neutral"],
  ])("health label %j", (extra, label, tone) => {
    const snapshot = { routes, running: true, system_proxy: "127.0.0.1:7901", ...extra };
    expect(routeHealthLabel(snapshot, "A")).toEqual({ text: label, tone });
  });
});

describe("expected exit", () => {
  const nodes = [
    { name: "x", expected: "1.1.1.1" },
    { name: "y", expected: "" },
  ];
  it.each([
    [{ expected: " 9.9.9.9 ", exit: "x" }, "9.9.9.9"],
    [{ exit: "x" }, "1.1.1.1"],
    [{ exit: "y" }, ""],
    [{ mode: "前置+VPN", expected: "9.9.9.9", exit: "x" }, ""],
    [{ mode: "自定义链路", chain: ["y", "x"], pools: ["", ""] }, "1.1.1.1"],
    [{ mode: "自定义链路", chain: ["y", "x"], pools: ["", "g1"], expected: "9.9.9.9" }, ""],
    [{ mode: "自定义链路", chain: ["x", "y"], pools: ["g1", ""] }, ""],
  ])("%j gives %j", (route, exit) => {
    expect(expectedExit(route, nodes)).toBe(exit);
  });
});

describe("Chrome region state", () => {
  const base = { route: "A", generation: 3, ip: "1.1.1.1", exit_country: "US", errors: {}, expires_at: 2000 };
  it.each([
    [{}, "", false],
    [{ session: "US" }, "match", true],
    [{ session: "JP", record: { launch_country: "US" } }, "pending", true],
    [{ record: { launch_country: "US" } }, "following", true],
    [{ session: "JP" }, "mismatch", true],
    [{}, "unconfigured", true],
    [{ record: { expires_at: 1000 } }, "expired", true],
    [{ record: { ip: "" } }, "incomplete", true],
    [{ record: { errors: { exit: "timeout" } } }, "incomplete", true],
    [{ session: "US", record: { errors: { chrome: "variations failed" } } }, "match", true],
    [{ record: { route: "B" } }, "", true],
    [{ record: { generation: 2 } }, "", true],
  ])("%j gives %s", (c, state, running) => {
    const snapshot = {
      running,
      route_generation: 3,
      chrome_session_country: (c as { session?: string }).session ?? "",
      chrome_region: { ...base, ...((c as { record?: Obj }).record ?? {}) },
    };
    expect(chromeRegionState(snapshot, "A", 1500)).toBe(state);
  });
});

describe("log lines", () => {
  it.each([
    ["[TCP] 127.0.0.1:50000 --> api.example.com:443 error: dial tcp 1.2.3.4:443: i/o timeout", "连接超时 · api.example.com:443"],
    ["[UDP] a --> b:53 error: network is unreachable", "网络不可达 · b:53"],
    ["[TCP] x error: connectex: No connection could be made because the target machine actively refused it", "连接被拒绝"],
    ["[TCP] x --> y:1 error: lookup y: no such host", "域名解析失败 · y:1"],
    ["[TCP] x error: Authentication Required by proxy", "代理要求身份验证"],
    ["[TCP] x error: EOF", "连接失败"],
    ["[TCP] x --> y:1 timed out but no error marker", ""],
    ["info: [TCP] error: i/o timeout", ""],
  ])("%s", (line, reason) => {
    expect(connectionFailureReason(line)).toBe(reason);
  });

  // The log query's lines: the time only on an entry's first line.
  const line = (time: string, level: string, text: string) => ({ time, level, text });

  it("groups the query's lines under the line with a time, newest group first, with reasons", () => {
    const groups = groupLogLines([
      line("", "info", "before the first entry"),
      line("2026-05-01 08:00:00", "info", "core started"),
      line("", "info", "  continuation"),
      // A continuation whose text looks like a timed line stays where the query put it.
      line("", "info", 'time="2026-05-01T08:00:01Z" level=error msg="quoted"'),
      line("2026-05-01 08:00:05", "warning", "[TCP] dial p 127.0.0.1:50000 --> api.example.com:443 error: dial tcp: i/o timeout"),
      line("2026-05-01 08:00:06", "error", "tarvel.engine: restart"),
    ]);
    expect(groups.map((g) => [g.head.time, g.head.level, g.head.text])).toEqual([
      ["2026-05-01 08:00:06", "error", "tarvel.engine: restart"],
      ["2026-05-01 08:00:05", "warning", "[TCP] dial p 127.0.0.1:50000 --> api.example.com:443 error: dial tcp: i/o timeout"],
      ["2026-05-01 08:00:00", "info", "core started"],
      ["", "info", "before the first entry"],
    ]);
    expect(groups[2].rest.map((l) => l.text)).toEqual(["  continuation", 'time="2026-05-01T08:00:01Z" level=error msg="quoted"']);
    expect(groups.map((g) => g.head.reason)).toEqual(["", "连接超时 · api.example.com:443", "", ""]);
    expect(filterLogGroups(groups, "error", "").map((g) => g.head.level)).toEqual(["error"]);
    expect(filterLogGroups(groups, "warning", "").length).toBe(2);
    expect(filterLogGroups(groups, "all", "CONTINUATION").length).toBe(1);
    expect(filterLogGroups(groups, "all", "连接超时").length).toBe(1);
    expect(filterLogGroups(groups, "all", "08:00:06").length).toBe(1);
  });

  it.each([
    ["a text", "core started"],
    ["null", null],
    ["an array", ["2026-05-01 08:00:00", "info", "x"]],
    ["members of other kinds", { time: 5, level: null, text: ["x"] }],
  ])("reads %s as a line without time or text", (_, item) => {
    const groups = groupLogLines([line("2026-05-01 08:00:00", "info", "head"), item]);
    expect(groups.length).toBe(1);
    expect(groups[0].rest).toEqual([{ time: "", level: "", text: "", reason: "" }]);
  });
});

describe("routing path check domains", () => {
  it("puts the built-in sites first, then normalised domain rules without duplicates, at most 24", () => {
    const rules = [
      { kind: "DOMAIN", value: " HTTPS://Foo.Example.com:8443/path?q#f " },
      { kind: "DOMAIN-SUFFIX", value: ".bar.example." },
      { kind: "DOMAIN-KEYWORD", value: "keyword" },
      { kind: "IP-CIDR", value: "1.2.3.0/24" },
      { kind: "DOMAIN", value: "claude.ai" },
      { kind: "DOMAIN", value: "foo.example.com" },
      ...Array.from({ length: 30 }, (_, i) => ({ kind: "DOMAIN", value: `d${i}.example` })),
    ];
    const domains = routeProbeDomains({ rules });
    expect(domains.slice(0, 8)).toEqual(PROBE_SITES);
    expect(domains.slice(8, 12)).toEqual(["foo.example.com", "bar.example", "d0.example", "d1.example"]);
    expect(domains).toHaveLength(24);
    expect(new Set(domains).size).toBe(24);
  });
});

describe("node tests of a source", () => {
  it("takes every node of the source but retained and free ones", () => {
    const snapshot = {
      nodes: [
        { name: "a", subscription: "s1" },
        { name: "b", subscription: "s1", retained: true },
        { name: "c", subscription: "s1", excluded: "free" },
        { name: "d", subscription: "s1", excluded: "changed" },
        { name: "e", subscription: "" },
      ],
    } as unknown as Snapshot;
    expect(testAllNames(snapshot, "s1")).toEqual(["a", "d"]);
    expect(testAllNames(snapshot, "")).toEqual(["e"]);
  });
});

describe("the guide's exit check step", () => {
  const base: ExitStepInput = {
    running: true,
    route: { name: "A" },
    expected: "1.1.1.1",
    health: { connection: "ok", ip: "1.1.1.1" },
    run: null,
    browserReport: null,
    wasRunningAtFirstReady: true,
  };
  const finished = { pending: false, finished: true, exitIp: { ip: "1.1.1.1" }, platform: { passed: true } };
  it.each([
    [{}, true, ""],
    [{ running: false }, false, ""],
    [{ wasRunningAtFirstReady: false }, false, ""],
    [{ health: { connection: "ok", ip: "2.2.2.2" } }, false, ""],
    [{ health: { connection: "ok", ip: "2.2.2.2", exit: "match" } }, true, ""],
    [{ expected: "", health: { connection: "ok" } }, true, ""],
    [{ health: { connection: "ok", exit: "mismatch" } }, false, "出口与预期不一致"],
    [{ run: { ...finished, pending: true, finished: false } }, false, "正在检测…"],
    [{ run: { ...finished, exitIp: { ip: "1.1.1.1", mismatch: true } } }, false, "出口与预期不一致"],
    [{ run: { ...finished, exitIp: { error: "timeout" } } }, false, "未取得出口 IP"],
    [{ run: { ...finished, platform: { passed: false } } }, false, "平台检测未通过"],
    [{ run: finished }, false, "浏览器检测未完成"],
    [{ run: finished, browserReport: { verdict: "ok", summary: "未泄漏" } }, true, "未泄漏"],
    [{ browserReport: { verdict: "leak", summary: "WebRTC 泄漏" } }, false, "WebRTC 泄漏"],
  ])("%j: done %s (%s)", (change, done, detail) => {
    expect(exitCheckStep({ ...base, ...(change as Partial<ExitStepInput>) })).toEqual({ done, detail });
  });
});

describe("client check repair rounds", () => {
  // Reports with only the members the rounds read.
  async function series(reports: Obj[], failing: string[] = [], values: Record<string, unknown> = {}, platform = "Windows") {
    const calls: string[] = [];
    const notes: string[] = [];
    const queue = [...reports] as ClientCheckReportDocument[];
    const outcome = await runRepairRounds(queue.shift()!, {
      route: "A",
      platform,
      repair: async (step: RepairStep) => {
        calls.push(`${step.action} ${JSON.stringify(step.payload)}`);
        if (failing.includes(step.action)) return false;
        return values[step.action] ?? true;
      },
      recheck: async () => {
        calls.push("check");
        return queue.length > 1 ? queue.shift()! : queue[0];
      },
      progress: (note) => void notes.push(note),
    });
    return { calls, notes, outcome };
  }

  // Windows writes the current user's policies after one administrator prompt; Linux writes the
  // machine's policy files, for every user, through the root helper.
  it.each([
    ["Windows", "正在补全当前用户的 Chrome、Edge 和 Chromium WebRTC 策略（写入 WebRTC 策略时会弹出 Windows 管理员授权）…"],
    ["Linux", "正在补全本机所有用户的 Chrome、Edge 和 Chromium WebRTC 策略（写入 WebRTC 策略时会请求授权 Tarvel 的 root 辅助程序）…"],
  ])("on %s the WebRTC repair reads %s", async (platform, note) => {
    const { notes } = await series([blocked("webrtc"), { status: "ready" }], [], {}, platform);
    expect(notes).toEqual([note]);
  });
  const blocked = (...repairs: string[]) => ({ status: "blocked", repairs });

  it("three rounds, one per named repair, and then a closing note", async () => {
    const { calls, outcome } = await series([blocked("proxy"), blocked("dns"), blocked("webrtc"), blocked("webrtc")]);
    expect(calls).toEqual(['system_proxy {"enabled":true}', "check", "fix_dns {}", "check", "fix_webrtc {}", "check"]);
    expect(outcome.note).toBe("复检仍有未通过项，请查看检测结果中的处理说明。");
  });

  it.each([
    [[blocked("proxy"), { status: "ready" }], [], {}, ["system_proxy", "check"], ""],
    [[blocked("proxy", "dns"), blocked("dns", "select_route")], ["fix_dns"], {}, ["system_proxy", "fix_dns", "check", "system_proxy_route", "check"], "复检仍有未通过项，请查看检测结果中的处理说明。"],
    [[blocked("dns")], ["fix_dns"], {}, ["fix_dns"], "本轮修复未完成，请查看错误提示后重试。"],
    [[blocked("webrtc", "dns")], [], { fix_webrtc: { cancelled: true } }, ["fix_webrtc"], "已取消修复。"],
    [[blocked("webrtc")], [], { fix_webrtc: { cancelled: true, detail: "用户取消" } }, ["fix_webrtc"], "用户取消"],
    [[blocked("system_guard")], [], { prepare_guard_service: { elevation_required: true } }, ["prepare_guard_service"], "修复需要管理员授权。"],
    [[blocked("proxy"), blocked("proxy")], [], {}, ["system_proxy", "check"], "复检仍有未通过项，请查看检测结果中的处理说明。"],
    [[blocked("route")], [], {}, [], ""],
    [[{ status: "blocked", repairs: [], repair: "proxy" }], [], {}, [], ""],
    [[{ status: "blocked", repair: "proxy" }, { status: "launched" }], [], {}, ["system_proxy", "check"], ""],
  ])("%j", async (reports, failing, values, actions, note) => {
    const { calls, outcome } = await series(reports as Obj[], failing as string[], values as Record<string, unknown>);
    expect(calls.map((c) => c.split(" ")[0])).toEqual(actions);
    expect(outcome.note).toBe(note);
  });

  it("notes untried repairs left after three rounds", async () => {
    const { outcome } = await series([blocked("proxy"), blocked("dns"), blocked("webrtc"), blocked("system_guard")]);
    expect(outcome.note).toBe("已完成三轮修复与复检。请查看本次复检发现的问题。");
  });
});

describe("exit monitor", () => {
  const sig = (key: string, level: Signal["level"], weight?: number): Signal => ({ key, layer: "", label: key, value: "", detail: "", level, weight });
  it.each([
    [[sig("exit", "bad", 40), sig("dns", "ok", 20), sig("ip", "idle", 30)], 40, "warn", 2, 3],
    [[sig("exit", "bad", 40), sig("webrtc", "warn", 25)], 53, "bad", 2, 2],
    [[sig("exit", "ok", 40), sig("cpu", "info"), sig("tcp_os", "bad"), sig("ja4t", "info")], 0, "ok", 1, 1],
    [[sig("exit", "bad", 40), sig("purity", "checking", 20)], null, "idle", 1, 2],
    [[sig("exit", "bad", 40), sig("x", "bad", 40), sig("y", "bad", 40)], 100, "bad", 3, 3],
    [[sig("exit", "idle", 40)], null, "idle", 0, 1],
    [[sig("exit", "warn", 40)], 20, "warn", 1, 1],
  ])("risk of %j is %s", (signals, value, tone, counted, assessed) => {
    expect(riskSummary(signals)).toEqual({ value, tone, counted, assessed });
  });

  it.each([
    ["en-US", "GB", "ok"],
    ["zh-CN", "SG", "ok"],
    ["de-DE", "US", "warn"],
    ["ja-JP", "JP", "ok"],
    ["en", "FR", "warn"],
    ["zh-TW", "HK", "ok"],
  ])("language %s with an exit in %s is %s", (language, country, level) => {
    expect(languageLevel(language, country)).toBe(level);
  });

  it.each([
    ["Asia/Shanghai", "Asia/Shanghai", "ok"],
    ["Asia/Shanghai", "Asia/Singapore", "ok"],
    ["Asia/Shanghai", "Asia/Tokyo", "warn"],
    ["Europe/London", "Europe/Lisbon", "ok"],
    ["Europe/London", "Europe/Berlin", "warn"],
    ["Asia/Shanghai", "Not/AZone", "warn"],
  ])("page zone %s against exit zone %s is %s", (page, exit, level) => {
    expect(timezoneLevel(page, exit, new Date("2026-01-15T12:00:00Z"))).toBe(level);
  });
});
