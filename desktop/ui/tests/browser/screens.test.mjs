import { test } from "node:test";
import assert from "node:assert/strict";
import { baseSnapshot, browserSuite, openPage, pushEvent, recorded, screenshot, waitFor, whenReady } from "./harness.mjs";
import { TRACE, runningSnapshot } from "./fixtures.mjs";

const suite = browserSuite();

const ready = whenReady;
const nav = (t) => t.page.getByRole("navigation");
const h1 = (t) => t.page.getByRole("heading", { level: 1 }).textContent();
const PAGES = [
  ["home", "网络总览"],
  ["environment", "环境清理"],
  ["proxy", "代理"],
  ["routing", "分流规则"],
  ["apps", "应用出口"],
  ["checks", "出口检测"],
  ["activity", "连接与日志"],
  ["support", "设置"],
];

test("the menu lists the pages in order, each shows its title; topology and back; tray event to routes", async () => {
  const t = await openPage(suite.browser, suite.server, {
    snapshot: runningSnapshot(),
    replies: {
      connections: { ok: true, value: { running: true, total: 1, matched: 1, connections: [{ id: "c0ffee00", host: "api.anthropic.com", port: "443", entry: { kind: "port", name: "美国线路" }, outcome: { kind: "route", name: "美国线路" }, rule: "DOMAIN-SUFFIX anthropic.com", download: 4096 }], upload_total: 1000, download_total: 5000 } },
      local_claude: { ok: true, value: localClaudeReport() },
      network_trace: { ok: true, value: TRACE },
    },
  });
  await ready(t);
  const buttons = await nav(t).getByRole("button").allTextContents();
  assert.deepEqual(buttons.map((b) => b.replace(/\d+$/, "")), PAGES.map(([, title]) => title));
  for (const [id, title] of PAGES) {
    await nav(t).getByRole("button", { name: new RegExp(`^${title}`) }).click();
    assert.equal(await h1(t), title);
    assert.equal(await t.page.getByRole("heading", { level: 1 }).count(), 1);
    await new Promise((r) => setTimeout(r, 250));
    await screenshot(t.page, id);
  }
  await nav(t).getByRole("button", { name: /^网络总览/ }).click();
  await t.page.getByRole("button", { name: "查看网络拓扑" }).click();
  assert.equal(await h1(t), "网络拓扑");
  await t.page.getByText("以太网").waitFor();
  await screenshot(t.page, "trace");
  await t.page.getByRole("button", { name: "返回网络总览" }).click();
  assert.equal(await h1(t), "网络总览");

  await t.page.getByRole("tab", { name: /^订阅/ }).click();
  await nav(t).getByRole("button", { name: /^设置/ }).click();
  await pushEvent(t.page, "tarvel-routes");
  assert.equal(await h1(t), "网络总览");
  assert.equal(await t.page.getByRole("tab", { name: /^链路/ }).getAttribute("aria-selected"), "true");
  await t.finish();
});

test("全部测速 sends the source's testable nodes whatever the search hides; refused on a build mismatch", async () => {
  const t = await openPage(suite.browser, suite.server, { snapshot: runningSnapshot() });
  await ready(t);
  await nav(t).getByRole("button", { name: /^代理/ }).click();
  await t.page.getByRole("searchbox", { name: "搜索节点" }).fill("香港");
  await t.page.getByRole("button", { name: "全部测速" }).click();
  await waitFor(async () => (await t.actions("start_node_tests")).length === 1);
  assert.deepEqual(await t.actions("start_node_tests"), [{ action: "start_node_tests", payload: { names: ["sub-1", "sub-2", "sub-5"] } }]);
  await t.finish();

  const m = await openPage(suite.browser, suite.server, { snapshot: runningSnapshot({ ui_build: "0000000000" }) });
  await waitFor(async () => (await m.calls("snapshot")).length > 0);
  await m.page.getByRole("dialog", { name: "发现新版本" }).getByRole("button", { name: "取消" }).click();
  await nav(m).getByRole("button", { name: /^代理/ }).click();
  await m.page.getByRole("button", { name: "全部测速" }).click();
  await m.page.getByText("界面与桌面服务版本不一致，请重新打开新版。").waitFor();
  assert.deepEqual(await m.actions("start_node_tests"), []);
  await m.finish();
});

test("the stability job's records mark each node, filter the stable ones and show the job's error", async () => {
  const exit_stability = {
    source: "s1", active: false, round: 3, rounds: 3, done: 9, total: 9,
    results: {
      "sub-1": { ips: ["198.51.100.7"], successes: 3, status: "stable" },
      "sub-2": { ips: ["198.51.100.8", "2001:db8::8"], successes: 3, status: "changed" },
      "sub-5": { ips: ["198.51.100.9"], successes: 2, status: "incomplete" },
    },
    cancelled: false, error: "筛选结果未保存，请重新检测。", checked_at: 1777622400.25, revision: 5,
  };
  const t = await openPage(suite.browser, suite.server, { snapshot: runningSnapshot({ exit_stability }) });
  await ready(t);
  await nav(t).getByRole("button", { name: /^代理/ }).click();
  const row = (name) => t.page.locator("li.node-row", { hasText: name });
  await row("香港 01").getByText("IP 稳定").waitFor();
  await row("日本 02").getByText("IP 已变化").waitFor();
  await row("美国 05").getByText("采样不完整").waitFor();
  await t.page.getByText("筛选结果未保存，请重新检测。").waitFor();
  await t.page.getByLabel("仅看稳定节点").check();
  await waitFor(async () => (await t.page.locator("li.node-row", { hasText: "日本 02" }).count()) === 0);
  assert.equal(await row("香港 01").count(), 1);
  assert.equal(await row("美国 05").count(), 0);
  await t.page.getByRole("button", { name: "检测稳定 IP" }).click();
  await waitFor(async () => (await t.actions("start_exit_stability")).length === 1);
  assert.deepEqual(await t.actions("start_exit_stability"), [{ action: "start_exit_stability", payload: { source: "s1" } }]);
  await t.finish();

  // A running job that was asked to stop says so beside its progress.
  const running = { ...exit_stability, active: true, round: 1, done: 2, results: {}, error: "", stopping: true };
  const r = await openPage(suite.browser, suite.server, { snapshot: runningSnapshot({ exit_stability: running }) });
  await ready(r);
  await nav(r).getByRole("button", { name: /^代理/ }).click();
  await r.page.getByText("第 1/3 轮 · 2/9 · 正在停止").waitFor();
  await r.page.getByRole("button", { name: "停止检测" }).waitFor();
  await r.finish();
});

test("while all_checks runs, the master switch still stops and 全部检测 is refused on the page", async () => {
  const t = await openPage(suite.browser, suite.server, { snapshot: runningSnapshot(), replies: { all_checks: "hold" } });
  await ready(t);
  await nav(t).getByRole("button", { name: /^出口检测/ }).click();
  await t.page.getByRole("button", { name: "全部检测" }).click();
  await waitFor(async () => (await t.actions("all_checks")).length === 1);
  await t.page.getByRole("switch", { name: "系统代理" }).click();
  await waitFor(async () => (await t.actions("system_proxy")).length === 1);
  assert.deepEqual((await t.actions("system_proxy"))[0].payload, { enabled: false });
  await t.page.getByRole("button", { name: "全部检测" }).click();
  await t.page.getByText("正在检测出口，请稍候。").waitFor();
  assert.equal((await t.actions("all_checks")).length, 1);
  // The overview's own background reads (exit probes, the overview check) came before.
  const sent = (await t.actions()).map((a) => a.action).filter((a) => a !== "ip111" && a !== "check");
  assert.deepEqual(sent, ["all_checks", "system_proxy"]);
  await t.page.evaluate(() => window.__fake.held.all_checks({ ok: true, value: null }));
  await t.finish();

  const s = await openPage(suite.browser, suite.server, { snapshot: runningSnapshot({ running: false, system_proxy: "" }) });
  await ready(s);
  await s.page.getByRole("switch", { name: "系统代理" }).click();
  await waitFor(async () => (await s.actions("system_proxy")).length === 1);
  assert.deepEqual((await s.actions("system_proxy"))[0].payload, { enabled: true });
  await s.finish();
});

test("activity: connections every 2 s, core logs every 4 s, nothing while hidden; failed connections get a reason", async () => {
  const lines = [
    { time: "2026-05-01 08:00:04", level: "info", text: "[TCP] 127.0.0.1:50099 --> example.com:443 using p" },
    { time: "2026-05-01 08:00:05", level: "warning", text: "[TCP] dial p 127.0.0.1:50100 --> api.example.com:443 error: dial tcp 203.0.113.9:443: i/o timeout" },
    { time: "", level: "warning", text: "second line of the entry" },
  ];
  const t = await openPage(suite.browser, suite.server, {
    clock: true,
    snapshot: runningSnapshot(),
    replies: {
      connections: { ok: true, value: { running: true, total: 0, matched: 0, connections: [], upload_total: null, download_total: null } },
      logs: { ok: true, value: { source: "core", lines, missing: false } },
    },
  });
  await t.page.clock.runFor(200);
  await nav(t).getByRole("button", { name: /^连接与日志/ }).click();
  // The view's code is fetched on first opening and React reveals it on a timer, so the fake
  // clock moves on until the view is there; its polls count from its mounting.
  const logsTab = t.page.getByRole("tab", { name: "运行日志" });
  await waitFor(async () => {
    await t.page.clock.runFor(50);
    return (await logsTab.count()) > 0;
  }, { timeout: 20000 });
  await t.page.clock.runFor(6000);
  const connections = await t.actions("connections");
  assert.ok(connections.length >= 3 && connections.length <= 4, `connections ${connections.length}`);
  // Without a focus the list is asked for without filters (an empty route would match nothing).
  assert.deepEqual(connections[0].payload, {});
  await t.page.getByRole("tab", { name: "运行日志" }).click();
  await t.page.clock.runFor(8100);
  const logs = await t.actions("logs");
  assert.equal(logs.length, 3);
  for (const l of logs) assert.deepEqual(l.payload, { source: "core" });
  await t.page.getByText("连接超时 · api.example.com:443").waitFor();
  // One entry per time, newest first; the entry's further line stays inside it.
  const entries = await t.page.locator(".log-list > li").allInnerTexts();
  assert.equal(entries.length, 2, entries.join("\n"));
  assert.match(entries[0], /^2026-05-01 08:00:05 连接超时 · api\.example\.com:443 \[TCP\] dial p .*\nsecond line of the entry$/);
  assert.match(entries[1], /^2026-05-01 08:00:04 \[TCP\] 127\.0\.0\.1:50099 --> example\.com:443 using p$/);
  await pushEvent(t.page, "tarvel-window", { hidden: true });
  const before = (await t.calls("call")).length;
  await t.page.clock.runFor(10000);
  assert.equal((await t.calls("call")).length, before);
  await t.finish();
});

test("client launch check: three blocked rounds apply proxy, DNS and WebRTC repairs, then stop", async () => {
  const blocked = (repair) => ({ ok: true, value: { client: "claude", route: "美国线路", status: "blocked", repair, repairs: [repair], checks: [] } });
  const t = await openPage(suite.browser, suite.server, {
    snapshot: runningSnapshot({ running: false, system_proxy: "" }),
    replies: { check_launch_client: [blocked("proxy"), blocked("dns"), blocked("webrtc"), blocked("webrtc")] },
  });
  await ready(t);
  await t.page.getByRole("button", { name: "检测并启动 Claude" }).click();
  await t.page.getByText("复检仍有未通过项，请查看检测结果中的处理说明。").waitFor();
  const calls = (await t.actions()).map((a) => [a.action, a.action === "check_launch_client" ? { client: a.payload.client, via: a.payload.via } : a.payload]);
  const check = ["check_launch_client", { client: "claude", via: { kind: "route", name: "美国线路" } }];
  assert.deepEqual(calls, [check, ["system_proxy", { enabled: true }], check, ["fix_dns", {}], check, ["fix_webrtc", {}], check]);
  assert.equal(await h1(t), "出口检测");
  await t.finish();
});

test("the exit monitor loads on first opening, reads the environment once and weighs a bad exit at 40", async () => {
  const snapshot = runningSnapshot({
    health: { 美国线路: { connection: "ok", ip: "198.51.100.9", exit: "mismatch", latency: 200 } },
    exit_guard_states: {},
  });
  const t = await openPage(suite.browser, suite.server, {
    snapshot,
    replies: { local_environment: recorded("local-environment") },
  });
  await ready(t);
  await nav(t).getByRole("button", { name: /^出口检测/ }).click();
  await new Promise((r) => setTimeout(r, 300));
  assert.equal(suite.server.requests.filter((p) => /exit-monitor-/.test(p)).length, 0);
  await t.page.getByRole("button", { name: "展开环境与出口诊断" }).click();
  const monitor = t.page.getByRole("region", { name: "出口安全监控" });
  await monitor.waitFor();
  assert.ok(suite.server.requests.some((p) => /\/assets\/exit-monitor-[\w-]+\.js$/.test(p)));
  await monitor.getByText("40/100").waitFor();
  await monitor.scrollIntoViewIfNeeded();
  await screenshot(t.page, "exit-monitor");
  await t.page.getByRole("button", { name: "收起环境与出口诊断" }).click();
  await t.page.getByRole("button", { name: "展开环境与出口诊断" }).click();
  await monitor.waitFor();
  assert.equal((await t.actions("local_environment")).length, 1);
  await t.finish();
});

const claudeItem = (id, field, status, extra = {}) => ({ id, field, status, open: status === "found", clear: status === "found", ...extra });
function localClaudeReport({ cacheFound = true, records = false } = {}) {
  return {
    default_browser: { name: "Chrome", supported: true },
    browsers: [
      { key: "chrome", name: "Chrome", default: true, state: "found", profiles: [{ name: "Default", items: [
        claudeItem("b:chrome:Default:site", "site", "found", { size: 2048, partial: false }),
        claudeItem("b:chrome:Default:extension", "extension", "missing"),
        claudeItem("b:chrome:Default:cache", "cache", cacheFound ? "found" : "missing"),
        claudeItem("b:chrome:Default:sessions", "sessions", "missing"),
        claudeItem("b:chrome:Default:history", "history", "missing")] }] },
      { key: "edge", name: "Edge", default: false, state: "unknown", profiles: [] },
    ],
    desktop: [claudeItem("d:data", "data", "missing"), claudeItem("d:webapp", "webapp", "found", { clear: false, optional: true }),
      claudeItem("d:installers", "installers", "missing", { optional: true, opt_in: true })],
    cli: [claudeItem("c:config", "config", "found", { size: 12, partial: true }),
      claudeItem("c:env", "env", "found", { optional: true, open: true, detail: "CLAUDE_X" })],
    records,
  };
}

test("环境清理 scans on request, lists the report's cards and clears the chosen items", async () => {
  const cleared = { report: localClaudeReport({ cacheFound: false, records: true }), blocked: [], cleared: ["b:chrome:Default:cache", "c:config"],
    failed: [{ id: "c:env", reason: "backup" }], backup: false };
  const t = await openPage(suite.browser, suite.server, {
    snapshot: runningSnapshot(),
    replies: {
      local_claude: { ok: true, value: localClaudeReport() },
      local_claude_clean: [{ ok: true, value: { ...cleared, report: localClaudeReport(), blocked: ["Chrome"], cleared: [], failed: [] } },
        { ok: true, value: cleared }],
    },
  });
  await ready(t);
  await nav(t).getByRole("button", { name: /^环境清理/ }).click();
  // The page scans as it opens, and again on request.
  await t.page.getByText(/^发现 4 处 Claude 数据，1 处浏览器通用数据 · 用时/).waitFor();
  assert.equal((await t.actions("local_claude")).length, 1);
  await t.page.getByRole("button", { name: "重新检测" }).click();
  await waitFor(async () => (await t.actions("local_claude")).length === 2);
  await t.page.getByText(/^发现 4 处 Claude 数据，1 处浏览器通用数据 · 用时/).waitFor();
  await t.page.getByText("无法确认：用户数据目录访问受限").waitFor();
  await t.page.getByText("2.0 KB", { exact: true }).waitFor();
  await t.page.getByText("≥ 12 B", { exact: true }).waitFor();
  assert.equal(await t.page.getByText("下载的安装包").count(), 0, "an optional row that was not found stays hidden");
  assert.equal(await t.page.getByRole("checkbox", { name: "桌面端 · Claude 网页应用" }).isDisabled(), true);
  assert.equal(await t.page.getByRole("checkbox", { name: "桌面端 · Claude 网页应用" }).getAttribute("title"), "此项需要手动处理");
  await t.page.getByRole("checkbox", { name: "Chrome · Default · 浏览器缓存" }).check();
  await t.page.getByRole("checkbox", { name: "CLI · 用户设置文件" }).check();
  await t.page.getByRole("checkbox", { name: "CLI · 环境变量" }).check();
  await t.page.getByRole("button", { name: "一键清除 (3)" }).click();
  const dialog = t.page.getByRole("dialog", { name: "清除 3 项本地数据" });
  await dialog.getByText("请先完全退出 Chrome、Claude，否则不会清除任何项目。").waitFor();
  await dialog.getByText("CLI · 环境变量：删除这些用户环境变量（先备份），之后新打开的程序生效：CLAUDE_X").waitFor();
  await dialog.getByRole("button", { name: "清除 3 项" }).click();
  await t.page.getByText("请先完全退出 Chrome（包括后台进程），再清除。").waitFor();
  const sent = await t.actions("local_claude_clean");
  assert.deepEqual(sent[0].payload, { ids: ["b:chrome:Default:cache", "c:config", "c:env"],
    labels: { "b:chrome:Default:cache": "Chrome · Default · 浏览器缓存", "c:config": "CLI · 用户设置文件", "c:env": "CLI · 环境变量" } });
  await t.page.getByRole("button", { name: "一键清除 (3)" }).click();
  await t.page.getByRole("dialog", { name: "清除 3 项本地数据" }).getByRole("button", { name: "清除 3 项" }).click();
  await t.page.getByText("已清除 2 项，文件已移到回收站。1 项未清除：CLI · 环境变量（注册表备份失败，未删除）").first().waitFor();
  await t.page.getByRole("button", { name: "一键清除 (1)" }).waitFor();
  await t.page.getByRole("button", { name: "查看清除记录" }).click();
  assert.deepEqual((await t.actions("local_claude_open")).map((a) => a.payload), [{ id: "records" }]);
  await screenshot(t.page, "local-claude");
  await t.finish();
});

test("the checks page reads the snapshot's browser report of its route: summary, listed sections and their repair", async () => {
  const report = {
    opened_at: 1777622400.5, expected: "203.0.113.7", via: "美国线路", status: "done", verdict: "leak", summary: "DNS 查询绕过了链路",
    sections: [
      { key: "ip", title: "出口 IP", verdict: "ok", summary: "", rows: [] },
      { key: "ipv6", title: "IPv6", verdict: "ok", summary: "", rows: [] },
      { key: "webrtc", title: "WebRTC", verdict: "ok", summary: "", rows: [] },
      { key: "dns", title: "DNS", verdict: "leak", summary: "发现 1 个非链路解析器", rows: [{ ip: "198.51.100.53" }], action: { client: "Clash Verge" } },
    ],
  };
  const t = await openPage(suite.browser, suite.server, { snapshot: runningSnapshot({ browser_report: report }) });
  await ready(t);
  await nav(t).getByRole("button", { name: /^出口检测/ }).click();
  await t.page.getByText("DNS 查询绕过了链路").waitFor();
  await t.page.getByRole("button", { name: "一键修复 DNS" }).waitFor();
  assert.equal(await t.page.getByRole("button", { name: "打开检测页" }).count(), 0);
  await t.finish();

  // A report of another route, or of the old guessed shape, is not this route's.
  for (const other of [{ ...report, via: "日本线路" }, { ...report, via: undefined, route: "美国线路" }]) {
    const o = await openPage(suite.browser, suite.server, { snapshot: runningSnapshot({ browser_report: other }) });
    await ready(o);
    await nav(o).getByRole("button", { name: /^出口检测/ }).click();
    await o.page.getByRole("button", { name: "打开检测页" }).waitFor();
    assert.equal(await o.page.getByRole("button", { name: "一键修复 DNS" }).count(), 0);
    await o.finish();
  }
});
