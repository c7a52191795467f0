// What the views draw from the backend's answers: the client check's advice, the topology's system
// routes, the local node groups and their delete button, and the exit monitor's browser report.
import { test } from "node:test";
import assert from "node:assert/strict";
import { BUILD_ID, browserSuite, openPage, recorded, screenshot, waitFor, whenReady } from "./harness.mjs";
import { TRACE, runningSnapshot } from "./fixtures.mjs";

const suite = browserSuite();
const nav = (t) => t.page.getByRole("navigation");
const go = (t, title) => nav(t).getByRole("button", { name: new RegExp(`^${title}`) }).click();
const card = (t, title) => t.page.locator("section.card", { has: t.page.getByRole("heading", { name: title, exact: true }) });

test("the client check shows each failing item's advice, and the report's summary only when it says more", async () => {
  const cliFix = "此版本未内置 Claude Code CLI 安装包的 SHA-256，无法自动安装；请按官方说明安装后重新检测。";
  const exitFix = "检查该链路节点和固定端口的连通性后重试。";
  const pass = { key: "install", label: "本机安装", detail: "已识别 ChatGPT。", status: "pass" };
  const cases = [
    {
      client: "Claude",
      report: {
        client: "claude", route: "美国线路", status: "missing", mode: "cli", repair: "retry", missing: true,
        detail: `未检测到 Claude Code。 ${cliFix}`,
        checks: [{ key: "install", label: "本机安装", detail: "未检测到 Claude Code。", status: "fail", fix: cliFix }],
      },
      status: "Claude · 未安装",
      item: "本机安装：未通过 未检测到 Claude Code。",
      fix: cliFix,
      summary: null,
    },
    {
      client: "ChatGPT",
      report: {
        client: "chatgpt", route: "美国线路", status: "blocked", mode: "desktop", repair: "exit",
        detail: `无法测得「美国线路」的公网出口。 ${exitFix}`,
        checks: [pass, { key: "exit", label: "实时出口 IP", detail: "无法测得「美国线路」的公网出口。", status: "fail", fix: exitFix }],
      },
      status: "ChatGPT · 需修复",
      item: "实时出口 IP：未通过 无法测得「美国线路」的公网出口。",
      fix: exitFix,
      summary: null,
    },
    {
      client: "Antigravity",
      report: { client: "antigravity", route: "美国线路", status: "ready", mode: "desktop", repair: null, detail: "检测通过，可以启动 Antigravity。", checks: [pass] },
      status: "Antigravity · 可启动",
      item: "本机安装：通过 已识别 ChatGPT。",
      fix: null,
      summary: "检测通过，可以启动 Antigravity。",
    },
  ];
  const t = await openPage(suite.browser, suite.server, {
    snapshot: runningSnapshot(),
    replies: { check_launch_client: cases.map((c) => ({ ok: true, value: c.report })) },
  });
  await whenReady(t);
  await go(t, "出口检测");
  const panel = card(t, "客户端启动检查");
  for (const c of cases) {
    await panel.getByRole("button", { name: `检测并启动 ${c.client}` }).click();
    await panel.getByText(c.status, { exact: true }).waitFor();
    const item = panel.getByRole("listitem").filter({ hasText: c.item });
    await item.waitFor();
    if (c.fix) await item.getByText(`建议：${c.fix}`, { exact: true }).waitFor();
    assert.equal(await panel.getByText(c.report.detail, { exact: true }).count(), c.summary ? 1 : 0, c.client);
    assert.equal(await panel.getByText(/^建议：/).count(), c.fix ? 1 : 0, c.client);
    if (c.client === "Claude") {
      // A build that cannot install the program offers no download, only the check again.
      assert.equal(await t.page.getByRole("dialog").count(), 0);
      await panel.scrollIntoViewIfNeeded();
      await screenshot(t.page, "client-check-advice");
      await panel.getByRole("button", { name: "处理并重新检测" }).waitFor();
    }
  }
  await t.finish();
});

test("the topology lists the trace's system routes, default routes first as the trace gives them", async () => {
  const system_routes = [
    { destination: "0.0.0.0/0", gateway: "192.168.1.1", interface: "以太网", metric: 25 },
    { destination: "::/0", gateway: "fe80::1", interface: "以太网", metric: 281 },
    { destination: "192.168.1.0/24", gateway: "", interface: "以太网", metric: 281 },
    { destination: "198.18.0.0/15", gateway: "", interface: "Tarvel", metric: 5 },
  ];
  const t = await openPage(suite.browser, suite.server, { snapshot: runningSnapshot(), replies: { network_trace: { ok: true, value: { ...TRACE, system_routes } } } });
  await whenReady(t);
  await t.page.getByRole("button", { name: "查看网络拓扑" }).click();
  const routes = card(t, "系统路由");
  await routes.getByRole("table").waitFor();
  const rows = await routes.locator("tbody tr").evaluateAll((trs) => trs.map((tr) => [...tr.cells].map((c) => c.textContent)));
  assert.deepEqual(rows, [
    ["0.0.0.0/0（默认）", "192.168.1.1", "以太网", "25"],
    ["::/0（默认）", "fe80::1", "以太网", "281"],
    ["192.168.1.0/24", "在链路上", "以太网", "281"],
    ["198.18.0.0/15", "在链路上", "Tarvel", "5"],
  ]);
  await screenshot(t.page, "trace-system-routes");
  await t.finish();
});

// Local nodes beside the running snapshot's own: a VMess node, a front node whose group is
// hidden, and a second exit beside the one whose exit changed in the local stability run.
function localSnapshot() {
  const s = runningSnapshot({
    hidden_resource_groups: ["front"],
    exit_stability: { source: "", active: false, round: 3, rounds: 3, done: 2, total: 2, revision: 3, results: { 静态美国: { status: "changed" }, 东京前置: { status: "stable" } } },
  });
  s.nodes = [
    ...s.nodes,
    { name: "vmess-1", display_name: "VMess 一号", type: "vmess", server: "vm.example", subscription: "", retained: false, excluded: "", roles: [], group_id: "" },
    { name: "东京前置", display_name: "东京前置", type: "socks5", server: "198.51.100.20", subscription: "", retained: false, excluded: "", roles: ["front"], group_id: "" },
    { name: "静态日本", display_name: "静态日本", type: "http", server: "198.51.100.30", subscription: "", retained: false, excluded: "", roles: ["exit"], group_id: "" },
  ];
  return s;
}

async function openLocalNodes() {
  const t = await openPage(suite.browser, suite.server, { snapshot: localSnapshot() });
  await whenReady(t);
  await go(t, "代理");
  await t.page.getByRole("combobox", { name: "当前订阅" }).selectOption("");
  await card(t, "本地节点").getByText("VMess 一号").waitFor();
  return t;
}

test("a local node of any type can be deleted; only the node form's types are edited", async () => {
  const t = await openLocalNodes();
  const row = t.page.locator("li.node-row", { hasText: "VMess 一号" });
  await row.getByRole("button", { name: "节点菜单 vmess-1" }).click();
  assert.equal(await row.getByRole("menuitem", { name: "编辑" }).count(), 0);
  await row.getByRole("button", { name: "删除", exact: true }).click();
  const confirm = t.page.getByRole("dialog", { name: "删除节点？" });
  await confirm.getByText("删除「vmess-1」。").waitFor();
  await confirm.getByRole("button", { name: "删除" }).click();
  await waitFor(async () => (await t.actions("delete_node")).length === 1);
  assert.deepEqual((await t.actions("delete_node"))[0].payload, { name: "vmess-1" });
  await t.finish();
});

test("local node groups: a role whose group is hidden keeps its node in 本地节点; a changed exit leaves 静态出口", async () => {
  const t = await openLocalNodes();
  const names = async (title) => (await card(t, title).locator("li.node-row .node-name").allTextContents()).sort();
  assert.equal(await card(t, "前置网络").count(), 0);
  assert.deepEqual(await names("静态出口"), ["静态日本"]);
  assert.deepEqual(await names("本地节点"), ["VMess 一号", "东京前置"].sort());
  await t.finish();
});

test("the exit monitor reads the newer of the checks page's own browser report and the snapshot's", async () => {
  const section = (key, verdict, extra = {}) => ({ key, title: key, verdict, summary: "", rows: [], ...extra });
  const report = (checked_at, leak) => ({
    opened_at: checked_at - 30, checked_at, expected: "203.0.113.7", via: "美国线路", status: "done", verdict: leak ? "leak" : "ok", summary: leak ? "发现 1 处泄漏：DNS" : "未发现泄漏",
    sections: [section("ip", "ok"), section("ipv6", "ok"), section("webrtc", "ok"), leak ? section("dns", "leak", { action: { client: "Clash Verge" } }) : section("dns", "ok")],
  });
  const t = await openPage(suite.browser, suite.server, {
    snapshot: runningSnapshot(),
    replies: { browser_check: { ok: true, value: { opened: true, report: report(1777622460, true) } } },
  });
  await whenReady(t);
  await go(t, "出口检测");
  await t.page.getByRole("button", { name: "打开检测页" }).click();
  await t.page.getByText("发现 1 处泄漏：DNS").waitFor();
  await t.page.getByRole("button", { name: "展开环境与出口诊断" }).click();
  const monitor = t.page.getByRole("region", { name: "出口安全监控" });
  const repairs = monitor.getByRole("group", { name: "修复" });
  await repairs.getByRole("heading", { name: "修复 1" }).waitFor();
  // A later report of the same route reaches the page with the snapshot.
  await t.setFake({ snapshot: runningSnapshot({ browser_report: report(1777622520, false) }) });
  await repairs.getByRole("heading", { name: "修复 0" }).waitFor();
  await t.page.getByText("未发现泄漏", { exact: true }).waitFor();
  // An older one does not replace the page's own.
  await t.setFake({ snapshot: runningSnapshot({ browser_report: report(1777622400, false) }) });
  await repairs.getByRole("heading", { name: "修复 1" }).waitFor();
  await t.finish();
});

test("the checks page draws the backend's Chrome icon, DNS guard and guard documents as they come", async () => {
  const backend = (name) => ({ ...recorded(name), ui_build: BUILD_ID });
  const t = await openPage(suite.browser, suite.server, { snapshot: backend("chrome-shortcut-changed") });
  await whenReady(t);
  await go(t, "出口检测");
  const region = card(t, "Chrome 地区");
  await region.getByRole("button", { name: "清除绑定", exact: true }).waitFor();
  await t.setFake({ snapshot: backend("chrome-shortcut-pending") });
  await region.getByRole("button", { name: "取消自动绑定", exact: true }).waitFor();

  await t.setFake({ snapshot: backend("dns-guard-group") });
  const dns = t.page.getByLabel("DNS 防护");
  await dns.getByText("DNS 防护已开启 · Clash Verge", { exact: true }).waitFor();
  await dns.getByText("境外域名经「Proxies」用加密 DNS 解析。设置保存在 Tarvel 中，Clash Verge 重新生成配置或重启后会自动重新应用。", { exact: true }).waitFor();
  await dns.scrollIntoViewIfNeeded();
  await screenshot(t.page, "dns-guard-panel");
  await t.setFake({ snapshot: backend("dns-guard-error") });
  await dns.getByText("DNS 防护暂时无法应用，稍后自动重试。", { exact: true }).waitFor();

  await t.setFake({ snapshot: backend("guard-wfp") });
  await waitFor(async () => (await t.page.locator("label.switch").first().getAttribute("title")) === "已保护 3 个程序路径");
  await t.finish();
});
