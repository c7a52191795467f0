// The controls of the node menu, the exit monitor, the Chrome region card, the ready release and
// the overview's guide and automatic check, against the scripted bridge.
import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { baseSnapshot, browserSuite, openPage, screenshot, waitFor, whenReady } from "./harness.mjs";
import { TRACE, runningSnapshot } from "./fixtures.mjs";

const suite = browserSuite();
const ready = whenReady;
const nav = (t) => t.page.getByRole("navigation");
// What the page sent besides the overview's own probes and check, and the monitor's environment read.
const OVERVIEW = new Set(["ip111", "check", "local_environment", "network_trace"]);
const sentByUser = async (t) => (await t.actions()).filter((a) => !OVERVIEW.has(a.action) || (a.action === "check" && a.payload?.overview !== true));
const go = (t, title) => nav(t).getByRole("button", { name: new RegExp(`^${title}`) }).click();

describe("the node menu gives subscription nodes both roles and a group", () => {
  const groups = [{ id: "g1", name: "香港组", role: "entry" }];
  const withNode = (patch) => {
    const s = runningSnapshot({ resource_groups: groups });
    s.nodes = s.nodes.map((n) => (n.name === "sub-1" ? { ...n, ...patch } : n));
    return s;
  };
  const cases = [
    [{}, "设为前置网络", "set_node_role", { name: "sub-1", role: "front", enabled: true }],
    [{}, "设为静态出口", "set_node_role", { name: "sub-1", role: "exit", enabled: true }],
    [{}, "加入分组「香港组」", "set_node_group", { name: "sub-1", group_id: "g1" }],
    [{ roles: ["front"], group_id: "g1" }, "取消前置网络", "set_node_role", { name: "sub-1", role: "front", enabled: false }],
    [{ roles: ["front"], group_id: "g1" }, "移出分组「香港组」", "set_node_group", { name: "sub-1", group_id: "" }],
  ];
  for (const [patch, item, action, payload] of cases) {
    test(`${JSON.stringify(patch)}: ${item}`, async () => {
      const t = await openPage(suite.browser, suite.server, { snapshot: withNode(patch) });
      await ready(t);
      await go(t, "代理");
      await t.page.getByRole("button", { name: "节点菜单 sub-1" }).first().click();
      const menu = t.page.getByRole("menu");
      if (patch.group_id) assert.equal(await menu.getByRole("menuitem", { name: "加入分组「香港组」" }).count(), 0);
      await menu.getByRole("menuitem", { name: item }).click();
      await waitFor(async () => (await t.actions(action)).length === 1);
      assert.deepEqual(await sentByUser(t), [{ action, payload }]);
      await t.finish();
    });
  }
});

const leakReport = (extra = {}) => ({
  opened_at: 1777622400, checked_at: 1777622460, expected: "203.0.113.7", via: "美国线路", status: "done", verdict: "leak", summary: "发现 1 处泄漏：DNS",
  sections: [
    { key: "ip", title: "网站看到的 IP", verdict: "ok", summary: "", rows: [] },
    { key: "ipv6", title: "IPv6", verdict: "ok", summary: "", rows: [] },
    { key: "webrtc", title: "WebRTC", verdict: "warn", summary: "提供了非预期地址", rows: [], action: { label: "一键修复", action: "fix_webrtc" }, policy: { supported: true, enabled: false, missing: ["chrome"] } },
    { key: "dns", title: "DNS", verdict: "leak", summary: "发现 1 个非链路解析器", rows: [], action: { client: "Clash Verge" } },
  ],
  ...extra,
});

async function openMonitor(t) {
  await go(t, "出口检测");
  await t.page.getByRole("button", { name: "展开环境与出口诊断" }).click();
  const monitor = t.page.getByRole("region", { name: "出口安全监控" });
  await monitor.waitFor();
  return monitor;
}

test("the exit monitor's repairs: the panel counts and runs them, an opened DNS issue offers 一键修复", async () => {
  const t = await openPage(suite.browser, suite.server, { snapshot: runningSnapshot({ browser_report: leakReport() }) });
  await ready(t);
  const monitor = await openMonitor(t);
  const repairs = monitor.getByRole("group", { name: "修复" });
  await repairs.getByRole("heading", { name: "修复 2" }).waitFor();
  for (const name of ["修复 DNS", "修复 WebRTC", "全部修复", "复测浏览器"]) await repairs.getByRole("button", { name, exact: true }).waitFor();
  await monitor.getByText(/^检测于 \d\d?-\d\d \d\d:\d\d:\d\d$/).waitFor();
  await monitor.getByRole("button", { name: "DNS", exact: true }).click();
  await monitor.getByRole("button", { name: "一键修复" }).waitFor();
  await monitor.scrollIntoViewIfNeeded();
  await screenshot(t.page, "exit-monitor-repairs");
  await repairs.getByRole("button", { name: "全部修复" }).click();
  const dialog = t.page.getByRole("dialog", { name: "启用 DNS 和 WebRTC 防护？" });
  await dialog.getByRole("button", { name: "确认修复" }).click();
  await waitFor(async () => (await t.actions("browser_check")).length === 1);
  assert.deepEqual((await sentByUser(t)).map((a) => a.action), ["fix_dns", "fix_webrtc", "browser_check"]);
  assert.deepEqual((await t.actions("browser_check"))[0].payload.via, { kind: "route", name: "美国线路" });
  await t.finish();

  // Without a finished report the panel offers nothing but the browser check.
  const n = await openPage(suite.browser, suite.server, { snapshot: runningSnapshot() });
  await ready(n);
  const bare = (await openMonitor(n)).getByRole("group", { name: "修复" });
  await bare.getByRole("heading", { name: "修复 0" }).waitFor();
  await bare.getByRole("button", { name: "检测浏览器" }).waitFor();
  assert.equal(await bare.getByRole("button", { name: "全部修复" }).count(), 0);
  await n.finish();
});

test("the exit monitor's own route selector changes only the view; the exit summary without an expected IP", async () => {
  const t = await openPage(suite.browser, suite.server, { snapshot: runningSnapshot({ exit_guard_states: {} }) });
  await ready(t);
  const monitor = await openMonitor(t);
  const select = monitor.getByRole("combobox", { name: "查看链路核验" });
  assert.deepEqual(await select.locator("option").allTextContents(), ["美国线路 · 7901（当前）", "日本线路 · 7902"]);
  await monitor.getByText("等待核验", { exact: true }).waitFor();
  await select.selectOption("日本线路");
  await monitor.getByText("未设预期 IP", { exact: true }).waitFor();
  await monitor.getByRole("button", { name: "检测详情" }).click();
  assert.equal(await t.page.getByRole("combobox", { name: "检测链路" }).inputValue(), "日本线路");
  assert.deepEqual(await sentByUser(t), []);
  await t.finish();
});

test("the exit monitor's checks and repairs wait while the page is busy", async () => {
  const t = await openPage(suite.browser, suite.server, { snapshot: runningSnapshot({ browser_report: leakReport(), busy: "save_route" }) });
  await ready(t);
  const monitor = await openMonitor(t);
  for (const name of ["全面检测", "修复 DNS", "全部修复", "复测浏览器"]) {
    assert.equal(await monitor.getByRole("button", { name, exact: true }).isDisabled(), true, name);
  }
  await t.setFake({ snapshot: runningSnapshot({ browser_report: leakReport() }) });
  await waitFor(() => monitor.getByRole("button", { name: "全面检测" }).isEnabled());
  await t.finish();
});

test("a ready local release stays offered in 设置 after its prompt was declined; a staged one installs", async () => {
  const t = await openPage(suite.browser, suite.server, { snapshot: baseSnapshot({ update_available: true, update_revision: "r9" }) });
  const prompt = t.page.getByRole("dialog", { name: "发现新版本" });
  await prompt.getByRole("button", { name: "取消" }).click();
  await go(t, "设置");
  await t.page.getByText("本机新版已就绪", { exact: true }).waitFor();
  await screenshot(t.page, "ready-release");
  await t.page.getByRole("button", { name: "重启以更新" }).click();
  await prompt.getByRole("button", { name: "确定" }).click();
  await waitFor(async () => (await t.actions("restart")).length === 1);
  await t.finish();

  const staged = { available: true, staged: true, version: "0.16.0" };
  const s = await openPage(suite.browser, suite.server, { snapshot: baseSnapshot({ recommended_update: staged }) });
  await ready(s);
  await go(s, "设置");
  await s.page.getByText("本机新版已就绪 0.16.0").waitFor();
  assert.equal(await s.page.getByRole("button", { name: "下载更新" }).count(), 0);
  await s.page.getByRole("button", { name: "安装更新" }).click();
  await waitFor(async () => (await s.actions("apply_update")).length === 1);
  assert.deepEqual(await s.actions(), [{ action: "apply_update", payload: { version: "0.16.0" } }]);
  await s.finish();
});

test("the route editor opened from a client check saves and runs the client check again", async () => {
  const blocked = { ok: true, value: { client: "claude", route: "美国线路", status: "blocked", repair: "route", checks: [] } };
  const t = await openPage(suite.browser, suite.server, {
    snapshot: runningSnapshot(),
    replies: { check_launch_client: [blocked, { ok: true, value: { client: "claude", route: "美国线路", status: "ready", checks: [] } }] },
  });
  await ready(t);
  await go(t, "出口检测");
  await t.page.getByRole("button", { name: "检测并启动 Claude" }).first().click();
  await t.page.getByRole("button", { name: "处理并重新检测" }).click();
  await t.page.getByRole("dialog", { name: "编辑链路" }).getByRole("button", { name: "保存并重新检测启动条件" }).click();
  await waitFor(async () => (await t.actions("check_launch_client")).length === 2);
  const sent = (await sentByUser(t)).map((a) => [a.action, a.payload.name ?? a.payload.via?.name]);
  assert.deepEqual(sent, [["check_launch_client", "美国线路"], ["save_route", "美国线路"], ["check_launch_client", "美国线路"]]);
  await t.page.getByText("Claude · 可启动").waitFor();
  await t.finish();

  // Without the route, the editor starts a new one and the check follows it.
  const n = await openPage(suite.browser, suite.server, {
    snapshot: runningSnapshot({ routes: [], system_proxy_route: "" }),
    replies: { check_launch_client: { ok: true, value: { client: "claude", route: "", status: "blocked", repair: "route", checks: [] } } },
  });
  await ready(n);
  await go(n, "出口检测");
  await n.page.getByRole("button", { name: "检测并启动 Claude" }).first().click();
  await n.page.getByRole("button", { name: "处理并重新检测" }).click();
  const editor = n.page.getByRole("dialog", { name: "新建链路" });
  await editor.getByLabel("名称").fill("新线路");
  await editor.locator("label.form-field", { has: n.page.locator("span", { hasText: /^出口$/ }) }).locator("select").selectOption("node:sub-1");
  await editor.getByRole("button", { name: "保存并重新检测启动条件" }).click();
  await waitFor(async () => (await n.actions("check_launch_client")).length === 2);
  assert.deepEqual((await n.actions("check_launch_client"))[1].payload.via, { kind: "route", name: "新线路" });
  await n.finish();
});

describe("the Chrome region card", () => {
  const record = (extra = {}) => ({
    ip: "203.0.113.7", exit_country: "US", chrome_country: "US", errors: {}, checked_at: 1777622400, session_country: "JP",
    route: "美国线路", generation: 4, expires_at: 4102444800, ...extra,
  });
  const cases = [
    [{ chrome_region: record(), chrome_session_country: "JP" }, "地区与出口不一致", "通过链路固定端口查询出口 IP，并核对 Chrome 启动地区。"],
    [{ chrome_region: record({ launch_country: "US" }), chrome_session_country: "JP" }, "下次启动时跟随出口", "通过链路固定端口查询出口 IP，并核对 Chrome 启动地区。"],
    [{ chrome_region: record({ launch_country: "US" }), chrome_session_country: "" }, "已按出口配置启动地区", ""],
    [{ chrome_region: record(), chrome_session_country: "" }, "尚未配置启动地区", ""],
    [{ chrome_region: record(), chrome_session_country: "US" }, "地区一致", ""],
    [{ chrome_region: record({ expires_at: 1 }) }, "结果已过期", ""],
    [{ chrome_region: record({ ip: "", errors: { exit: "出口查询超时" }, follow_error: "图标不可写" }) }, "检测未完成", "出口查询超时；图标不可写"],
    [{ chrome_region: record({ generation: 3 }), chrome_region_auto: true }, "链路已变化，请重新检测。", "链路启动或切换后自动检测，每 15 分钟复查。"],
    [{ chrome_region: null, chrome_region_auto: true }, "等待当前链路的检测结果。", ""],
    [{ running: false, chrome_region: null }, "未检测", "启动链路后可检测。"],
  ];
  for (const [patch, line, extra] of cases) {
    test(line, async () => {
      const t = await openPage(suite.browser, suite.server, { snapshot: runningSnapshot(patch) });
      await ready(t);
      await go(t, "出口检测");
      const card = t.page.locator("section.card", { has: t.page.getByRole("heading", { name: "Chrome 地区" }) });
      await card.getByText(line, { exact: true }).waitFor();
      if (extra) await card.getByText(extra, { exact: true }).waitFor();
      await t.finish();
    });
  }

  test("the restart names the exit's country and sends the result's own route and generation", async () => {
    const t = await openPage(suite.browser, suite.server, { snapshot: runningSnapshot({ chrome_region: record(), chrome_session_country: "JP" }) });
    await ready(t);
    await go(t, "出口检测");
    await t.page.getByRole("button", { name: "重启 Chrome（US）" }).click();
    const dialog = t.page.getByRole("dialog", { name: "重启 Chrome？" });
    await dialog.getByText("将关闭当前所有 Chrome 窗口，并按出口地区 美国（US） 重新打开，原来的标签页会自动恢复。网页里尚未提交的内容可能丢失。").waitFor();
    await dialog.getByRole("button", { name: "重启 Chrome" }).click();
    await waitFor(async () => (await t.actions("chrome_region_check")).length === 1);
    assert.deepEqual((await sentByUser(t)).map((a) => [a.action, a.payload]), [
      ["chrome_region_launch", { route: "美国线路", generation: 4, ip: "203.0.113.7", country: "US", persist: true }],
      ["chrome_region_check", { route: "美国线路" }],
    ]);
    await t.finish();
  });
});

test("the guide's steps carry their numbers as text and stand apart", async () => {
  const t = await openPage(suite.browser, suite.server, { snapshot: baseSnapshot() });
  await ready(t);
  const steps = t.page.getByRole("region", { name: "使用引导" }).locator("ol > li");
  const titles = ["导入节点", "建立链路", "开启系统代理", "检测出口"];
  const texts = (await steps.allInnerTexts()).map((s) => s.replace(/\s+/g, " ").trim());
  titles.forEach((title, i) => assert.ok(texts[i].startsWith(`${i + 1}. ${title}`), JSON.stringify(texts)));
  const boxes = await steps.evaluateAll((els) => els.map((e) => e.getBoundingClientRect()).map((r) => [r.left, r.right, r.top]));
  for (let i = 1; i < boxes.length; i++) {
    if (boxes[i][2] === boxes[i - 1][2]) assert.ok(boxes[i][0] - boxes[i - 1][1] >= 12, JSON.stringify(boxes));
  }
  await t.finish();
});

test("the overview checks a combination once while it stays open, again after reopening it 300 s later", async () => {
  const t = await openPage(suite.browser, suite.server, { snapshot: runningSnapshot(), clock: true });
  await t.page.clock.runFor(2000);
  await waitFor(async () => (await t.actions("check")).length === 1);
  assert.deepEqual((await t.actions("check"))[0].payload, { overview: true });
  await t.page.clock.runFor(310_000);
  assert.equal((await t.actions("check")).length, 1, "checked again while the view stayed open");
  await go(t, "设置");
  await t.page.clock.runFor(1000);
  await go(t, "网络总览");
  await t.page.clock.runFor(2000);
  await waitFor(async () => (await t.actions("check")).length === 2);
  await t.finish();
});

test("the topology shows the machine's interface, TUN adapters, proxy with its owner and both public IPs; dropped when the routes stop", async () => {
  const t = await openPage(suite.browser, suite.server, { snapshot: runningSnapshot(), replies: { network_trace: { ok: true, value: TRACE } } });
  await ready(t);
  await t.page.getByRole("button", { name: "查看网络拓扑" }).click();
  const facts = t.page.locator("section.card", { has: t.page.getByRole("heading", { name: "本机网络" }) }).locator("dl.facts");
  await facts.waitFor();
  const pairs = await facts.evaluate((dl) => [...dl.querySelectorAll("dt")].map((dt) => [dt.textContent, dt.nextElementSibling.textContent]));
  assert.deepEqual(pairs, [
    ["默认网卡", "以太网 · 192.168.1.20"],
    ["网关", "192.168.1.1"],
    ["TUN 网卡", "Tarvel · 198.18.0.1 · Tarvel"],
    ["系统代理", "127.0.0.1:7890"],
    ["代理程序", "Clash Verge（PID 4242）"],
    ["直连公网 IP", "为保护隐私，不直连检测公网 IP"],
    ["经代理公网 IP", "198.51.100.9 · 东京"],
  ]);
  await waitFor(async () => (await t.actions("route_probe")).length === 1);
  const probe = (await t.actions("route_probe"))[0].payload;
  assert.deepEqual([probe.direct_ip, probe.proxy_ip], ["", "198.51.100.9"]);
  await screenshot(t.page, "trace-facts");
  await t.setFake({ snapshot: runningSnapshot({ running: false, system_proxy: "" }) });
  await waitFor(async () => (await facts.count()) === 0);
  await t.finish();
});

test("连接与检测详情: counts, bypass and TUN-down findings, the run's fuse; its link filters connections by route and service", async () => {
  const now = Math.floor(Date.now() / 1000);
  const claude_connections = {
    matched: 3, wrong: 1, rejected: 0, unknown: 2, bypass: 2, pending: 0, route: "美国线路", checked_at: now, core_ok: true, os_ok: true, tun_up: false,
    fuse: "已阻断", fuse_event: { state: "recovered", started_at: now - 100, ended_at: now - 88, duration_secs: 12 },
  };
  const t = await openPage(suite.browser, suite.server, {
    snapshot: runningSnapshot({ account_route: "美国线路", claude_connections }),
    replies: { connections: { ok: true, value: { running: true, total: 1, matched: 1, upload_total: 0, download_total: 0,
      connections: [{ id: "c1", host: "api.anthropic.com", port: "443", entry: { name: "美国线路" }, outcome: { name: "美国线路" }, rule: "", download: 10, start: now - 125 }] } } },
  });
  await ready(t);
  const details = t.page.locator("section.card", { has: t.page.getByRole("heading", { name: "连接与检测详情" }) });
  await details.getByText("正确链路 3 · 错误链路 1 · 已拦截 0 · 未知 2").waitFor();
  await details.getByText("检测到 2 条内核外旁路连接；应用接管网卡已停用").waitFor();
  await details.getByText(/^已阻断 · 上次熔断 .+ 至 .+，持续 12 秒$/).waitFor();
  await details.getByRole("button", { name: "活动连接" }).click();
  await waitFor(async () => (await t.actions("connections")).length > 0);
  assert.deepEqual((await t.actions("connections"))[0].payload, { route: "美国线路", service: "Claude" });
  await t.page.getByRole("cell", { name: /^2 分 \d+ 秒$/ }).waitFor();
  await t.page.getByRole("button", { name: "清除服务筛选：Claude" }).click();
  // Without the service focus the list is asked for by route alone.
  await waitFor(async () => (await t.actions("connections")).some((a) => a.payload.route === "美国线路" && !("service" in a.payload)));
  await t.finish();
});

test("a failed exit-summary probe shows the reply's error, 未取得 IP without one, and 检测服务不可用 only for a call that got no answer", async () => {
  const t = await openPage(suite.browser, suite.server, {
    snapshot: runningSnapshot(),
    replies: { ip111: [{ ok: false, error: "未取得国内检测结果" }, { ok: true, value: { ip: "203.0.113.7", location: "美国" } }, { ok: true, value: {} }] },
  });
  await ready(t);
  const summary = t.page.locator("section.card", { has: t.page.getByRole("heading", { name: "出口摘要" }) });
  const card = (label) => summary.locator(".probe-card", { hasText: label });
  await card("从国内测试").getByText("未取得国内检测结果").waitFor();
  await card("从国外测试").getByText("203.0.113.7").waitFor();
  await card("从谷歌测试").getByText("未取得 IP").waitFor();
  assert.equal(await summary.getByText("检测服务不可用").count(), 0);

  // The next round's calls fail on the way: the service is unavailable, and the earlier
  // success of the same source stays beside it.
  await t.setFake({ replies: { ip111: "reject" } });
  await summary.getByRole("button", { name: "重新检测" }).click();
  await waitFor(async () => (await summary.getByText("检测服务不可用").count()) === 3);
  await card("从国外测试").getByText(/^上次成功 .+ · 203\.0\.113\.7$/).waitFor();
  assert.equal(await summary.getByText("未取得国内检测结果").count(), 0);
  await t.finish();
});

test("node rows: a changed exit offers no route, the stable IP copies, the badge counts the chosen source", async () => {
  const exit_stability = { source: "s1", active: false, round: 3, rounds: 3, done: 6, total: 6, revision: 2,
    results: { "sub-1": { status: "stable" }, "sub-2": { status: "changed" } } };
  const s = runningSnapshot({ exit_stability });
  s.nodes = s.nodes.map((n) => (n.name === "sub-1" ? { ...n, stable_ip: "198.51.100.7" } : n));
  const t = await openPage(suite.browser, suite.server, { snapshot: s });
  await ready(t);
  await t.page.evaluate(() => Object.defineProperty(navigator, "clipboard", { value: { writeText: async (v) => void (window.__copied = v) } }));
  const badge = nav(t).getByRole("button", { name: /^代理/ }).locator(".badge");
  assert.equal(await badge.textContent(), "3");
  await go(t, "代理");
  const row = (name) => t.page.locator("li.node-row", { hasText: name }).first();
  await row("日本 02").getByRole("button", { name: "日本 02" }).click();
  await new Promise((r) => setTimeout(r, 200));
  assert.equal(await row("日本 02").getByRole("button", { name: /^(用作出口|创建链路)$/ }).count(), 0);
  await row("香港 01").getByRole("button", { name: "香港 01" }).click();
  await row("香港 01").getByRole("button", { name: "用作出口" }).waitFor();
  await row("香港 01").getByRole("button", { name: "198.51.100.7" }).click();
  await waitFor(() => t.page.evaluate(() => window.__copied === "198.51.100.7"));
  await t.page.getByRole("combobox", { name: "当前订阅" }).selectOption("");
  await waitFor(async () => (await badge.textContent()) === "1");
  await t.finish();
});

test("without routes 添加绑定 leads to the import dialog when no node is usable; deleting a running route warns of the restart", async () => {
  const t = await openPage(suite.browser, suite.server, { snapshot: baseSnapshot({ nodes: [] }) });
  await ready(t);
  await go(t, "应用出口");
  await t.page.getByRole("button", { name: "添加绑定" }).click();
  await t.page.getByRole("dialog", { name: "导入配置" }).waitFor();
  await t.finish();

  const r = await openPage(suite.browser, suite.server, { snapshot: runningSnapshot() });
  await ready(r);
  await go(r, "应用出口");
  await r.page.getByRole("listitem").filter({ hasText: "日本线路 · 127.0.0.1:7902" }).getByRole("button", { name: "删除" }).click();
  await r.page.getByRole("dialog", { name: "删除链路？" }).getByText("删除「日本线路」；节点资源会保留。链路运行中，保存后内核会重启，现有连接会中断。").waitFor();
  await r.finish();
});

test("forms: a rule's category, a profile needs its name, the profile switch's note, the proxy template only with a reachable controller", async () => {
  const t = await openPage(suite.browser, suite.server, { snapshot: runningSnapshot(), replies: { network_trace: { ok: true, value: TRACE } } });
  await ready(t);
  await go(t, "分流规则");
  await t.page.getByRole("button", { name: "添加规则" }).click();
  await t.page.getByLabel("规则内容").fill("openai.com");
  await t.page.getByRole("combobox", { name: "规则分类" }).selectOption("gpt");
  await t.page.getByRole("button", { name: "保存规则" }).click();
  await t.page.getByRole("button", { name: "保存分流规则" }).click();
  await waitFor(async () => (await t.actions("save_routing")).length === 1);
  assert.deepEqual((await t.actions("save_routing"))[0].payload.rules[0], { kind: "DOMAIN-SUFFIX", value: "openai.com", target: "美国线路", category: "gpt" });

  await go(t, "设置");
  await t.page.getByRole("button", { name: "保存为新方案" }).click();
  const profile = t.page.getByRole("dialog", { name: "保存网络方案" });
  assert.equal(await profile.getByRole("button", { name: "保存" }).isDisabled(), true);
  await profile.getByRole("textbox").fill("公司");
  assert.equal(await profile.getByRole("button", { name: "保存" }).isEnabled(), true);
  await profile.getByRole("button", { name: "关闭" }).click();
  await t.page.getByRole("button", { name: "家里" }).click();
  await t.page.getByRole("dialog", { name: "切换网络方案？" }).getByText("切换到「家里」。运行中的链路会先停止，再启动该方案的链路。").waitFor();
  await t.page.getByRole("dialog", { name: "切换网络方案？" }).getByRole("button", { name: "取消" }).click();

  await go(t, "网络总览");
  await t.page.getByRole("button", { name: "查看网络拓扑" }).click();
  await t.page.getByText("Clash Verge（PID 4242）").waitFor();
  await t.page.getByRole("button", { name: "导出网络模板" }).click();
  const sources = t.page.getByRole("dialog", { name: "导出网络模板" }).getByRole("combobox", { name: "来源" }).locator("option");
  assert.deepEqual(await sources.evaluateAll((o) => o.map((x) => x.value)), ["tarvel", "proxy"]);
  await t.finish();

  const n = await openPage(suite.browser, suite.server, { snapshot: runningSnapshot(), replies: { network_trace: { ok: true, value: { ...TRACE, proxy: { enabled: false, server: "", pac: "" } } } } });
  await ready(n);
  await n.page.getByRole("button", { name: "查看网络拓扑" }).click();
  await n.page.getByText("未使用").waitFor();
  await n.page.getByRole("button", { name: "导出网络模板" }).click();
  const only = n.page.getByRole("dialog", { name: "导出网络模板" }).getByRole("combobox", { name: "来源" }).locator("option");
  assert.deepEqual(await only.evaluateAll((o) => o.map((x) => x.value)), ["tarvel"]);
  await n.finish();
});
