// The views that draw action replies, each fed the reply the real backend recorded: the port
// check's owners, the route probe, the exit monitor's fingerprint rows.
import { act } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { ActionReply } from "../../src/bridge";
import type {
  ChromeRegionCheckedDocument, ClientCheckReportDocument, CloudStatusDocument, ConnectionsViewDocument, ExitSourceDocument, LogLineDocument, InstallPromptDocument, LocalClaudeCleanedDocument, LocalClaudeReportDocument, PortsDocument, RouteProbeDocument,
} from "../../src/contract/actions";
import ExitMonitor from "../../src/views/exit-monitor";
import { ModalHost } from "../../src/components/Modals";
import { HomeView } from "../../src/views/Home";
import { SupportView, TraceView } from "../../src/views/Pages";
import { ChecksView } from "../../src/views/Checks";
import { EnvironmentView } from "../../src/views/LocalClaude";
import { ActivityView } from "../../src/views/Activity";
import { usePage } from "../../src/store";
import { recorded, recordedSnapshot, recordedValue } from "./documents";
import { ACTION_PROGRESS } from "../../src/contract/actions";
import { validate } from "../../src/contract/schema";
import { draw, field, setInput, unmountAll } from "./render";

afterEach(() => {
  unmountAll();
  vi.useRealTimers();
});

function rows(table: Element | null): string[][] {
  return [...(table?.querySelectorAll("tbody tr") ?? [])].map((tr) => [...tr.querySelectorAll("td")].map((td) => td.textContent ?? ""));
}

describe("the port check", () => {
  it("lists each checked port with its listener, or marks it free", async () => {
    const t = await draw(recordedSnapshot("idle"), <SupportView />, { ports: recorded("ports-listener-and-idle") as ActionReply });
    const input = t.host.querySelector<HTMLInputElement>('input[aria-label="端口"]')!;
    expect(input.placeholder).toBe("例如 7901");
    await t.click("检查端口");
    expect(t.calls.find((c) => c.action === "ports")?.payload).toEqual({ port: "" });
    const reply = recordedValue("ports-listener-and-idle") as PortsDocument;
    const [listener] = reply.listeners;
    const idle = reply.ports.find((p) => p !== listener.port)!;
    const drawn = rows(t.host.querySelector('[aria-label="端口占用"]'));
    expect(drawn).toHaveLength(2);
    expect(drawn).toContainEqual([String(listener.port), "127.0.0.1", "tarvel-api", String(listener.pid)]);
    expect(drawn).toContainEqual([String(idle), "空闲 · 未发现 TCP 监听（仍可能受系统保留端口限制）"]);
  });
});

describe("the exit security monitor", () => {
  const signalRow = (host: HTMLElement, key: string) => [...host.querySelectorAll(`tr[data-key="${key}"] td`)].map((td) => td.textContent ?? "");

  it("draws the fingerprint's time zone, language and IP risk, and the machine's display adapter", async () => {
    const t = await draw(recordedSnapshot("route-running"), <ExitMonitor />, {
      exit_fingerprint: recorded("exit-fingerprint") as ActionReply,
      local_environment: recorded("local-environment") as ActionReply,
    });
    await act(async () => void (await t.checks.start("fingerprint", "美国线路")));
    await t.settle();
    expect(signalRow(t.host, "timezone")[2]).toMatch(/ \/ America\/New_York$/);
    expect(signalRow(t.host, "language")[2]).toMatch(/ \/ US$/);
    expect(signalRow(t.host, "gpu").slice(1, 3)).toEqual(["显卡", "NVIDIA GeForce RTX 3060"]);
    const risk = [...t.host.querySelectorAll(".summary-row > div")].find((d) => d.firstChild?.textContent === "IP 风险")!;
    expect(risk.textContent).toBe("IP 风险35/100");
    expect(t.host.textContent).toContain("IP 评分来自 Scamalytics");
    expect(t.host.textContent).toMatch(/\d+ 项需关注(?!：)/);
  });

  it.each([
    ["all-checks-region-skipped", "已跳过"],
    ["all-checks-region-failed", "未完成"],
  ])("after a combined check (%s) the Chrome region row reads %s", async (name, value) => {
    const t = await draw(recordedSnapshot("route-running"), <ExitMonitor />, { all_checks: recorded(name) as ActionReply });
    await t.click("全面检测");
    expect(signalRow(t.host, "region").slice(1, 3)).toEqual(["Chrome 地区", value]);
  });
});

// The topology page as the sidebar shows it: mounted while it is the current page.
function TracePage() {
  return usePage().page === "trace" ? <TraceView /> : null;
}

describe("the checks page's exit card", () => {
  const card = (host: HTMLElement) => [...host.querySelectorAll(".card")].find((c) => c.querySelector("h2, h3")?.textContent === "出口 IP")!;

  it("shows the exit with its region and the note on the missing reputation key", async () => {
    const t = await draw(recordedSnapshot("route-running"), <ChecksView />, { reputation: recorded("reputation-without-key") as ActionReply });
    await t.click("检测出口 IP");
    const shown = [...card(t.host).querySelectorAll("p")].map((p) => p.textContent);
    expect(shown).toEqual(["203.0.113.7 · US", "未配置 IPQS API Key，只显示出口 IP 与地区。"]);
  });

  it("lists the fingerprint's items by their labels", async () => {
    const t = await draw(recordedSnapshot("route-running"), <ChecksView />, { exit_fingerprint: recorded("exit-fingerprint") as ActionReply });
    await t.click("检测出口指纹");
    const items = [...card(t.host).querySelectorAll('[aria-label="出口指纹"] li')].map((li) => li.textContent);
    expect(items).toContain("TCP 系统指纹：Windows");
    expect(items).toContain("IP 纯净度：35/100 · 中风险");
  });
});

describe("the checks page's Chrome region card", () => {
  const card = (host: HTMLElement) => [...host.querySelectorAll(".card")].find((c) => c.querySelector("h2, h3")?.textContent === "Chrome 地区")!;

  it("checks the shown route and draws the verdict with the icon step's failure", async () => {
    const reply = recordedValue("chrome-region-check") as ChromeRegionCheckedDocument;
    const t = await draw(recordedSnapshot("chrome-region-checked"), <ChecksView />, { chrome_region_check: recorded("chrome-region-check") as ActionReply });
    await t.click("检测 Chrome 地区");
    expect(t.calls.find((c) => c.action === "chrome_region_check")?.payload).toEqual({ route: "美国线路" });
    // No Chrome session was read, so no restart is offered.
    expect(document.body.textContent).not.toContain("重启 Chrome？");
    // The icon could not be bound, so Chrome starts in no region yet: the verdict and why.
    expect([...card(t.host).querySelectorAll("p")].map((p) => p.textContent).slice(0, 2)).toEqual(["尚未配置启动地区", reply.follow_error]);
  });
});

describe("the network trace page", () => {
  const traceReplies = {
    network_trace: recorded("network-trace-other-program") as ActionReply,
    route_probe: recorded("route-probe") as ActionReply,
  };
  const open = async (t: Awaited<ReturnType<typeof draw>>) => {
    await act(async () => t.controller.go("trace"));
    await t.settle();
    await t.settle();
  };
  const leave = async (t: Awaited<ReturnType<typeof draw>>) => act(async () => t.controller.go("home"));
  const count = (t: Awaited<ReturnType<typeof draw>>, action: string) => t.calls.filter((c) => c.action === action).length;

  it("names the other program's routing mode, rules and proxy groups beside it", async () => {
    const t = await draw(recordedSnapshot("route-running"), <TracePage />, traceReplies);
    await open(t);
    const facts = [...t.host.querySelectorAll(".facts dt")].map((dt) => [dt.textContent, dt.nextElementSibling?.textContent]);
    expect(facts).toContainEqual(["代理程序", "Clash Verge（PID 4242） · 分流模式 rule · 3 条规则 · 2 个代理组"]);
  });

  it("probes the routing path through the other program and shows each site's verdict, exit and rule", async () => {
    const t = await draw(recordedSnapshot("route-running"), <TracePage />, traceReplies);
    await open(t);
    const sent = t.calls.find((c) => c.action === "route_probe")?.payload as { domains: string[]; direct_ip: string; proxy_ip: string };
    // The direct measurement was skipped, so only the proxied address is compared.
    expect([sent.direct_ip, sent.proxy_ip]).toEqual(["", "203.0.113.7"]);
    expect(rows(t.host.querySelector('table[aria-label="分流路径"]'))).toEqual([
      ["claude.ai", "经代理", "203.0.113.7 · US · LAX", "DomainSuffix claude.ai · 美国线路 → 静态美国"],
      ["baidu.com", "直连", "198.51.100.1 · CN · HKG", "—"],
      ["openai.com", "分流到其他出口", "192.0.2.44 · JP · NRT", "Match · 东京"],
      ["unreachable.example", "未连通", "连接失败", "—"],
    ]);
    const verdicts = (recordedValue("route-probe") as RouteProbeDocument).results.map((r) => r.route);
    expect(verdicts).toEqual(["proxy", "direct", "split", "failed"]);
  });

  it("places each route's exit where the location service says, with its network", async () => {
    const t = await draw(recordedSnapshot("route-health-known"), <TracePage />, {
      ...traceReplies,
      route_exit_details: recorded("route-exit-details") as ActionReply,
    });
    await open(t);
    expect(t.calls.find((c) => c.action === "route_exit_details")?.payload).toEqual({ addresses: { 美国线路: "203.0.113.7" } });
    const routes = [...t.host.querySelectorAll(".plain-list li")].map((li) => li.textContent);
    expect(routes).toContainEqual("美国线路 · 203.0.113.7 · United States · New York · New York · Example Transit");
  });

  it("keeps the route probe with its trace when the page is opened again, and asks for neither again", async () => {
    const t = await draw(recordedSnapshot("route-running"), <TracePage />, traceReplies);
    await open(t);
    await leave(t);
    await open(t);
    expect(t.host.querySelector('table[aria-label="分流路径"]')).not.toBeNull();
    expect([count(t, "network_trace"), count(t, "route_probe")]).toEqual([1, 1]);
  });

  it("keeps a trace made while the routes are inactive when the page is opened again", async () => {
    const t = await draw(recordedSnapshot("idle"), <TracePage />, traceReplies);
    await open(t);
    await leave(t);
    await open(t);
    expect(t.host.querySelector(".facts")?.textContent).toContain("Clash Verge");
    expect(count(t, "network_trace")).toBe(1);
  });
});

describe("the settings transfer and the diagnostics upload", () => {
  it.each([
    ["settings-transfer-picked", true],
    ["settings-transfer-pick-cancelled", false],
  ])("%s opens the import dialog only with the picked file's token", async (name, opened) => {
    const reply = recorded(name) as ActionReply;
    const t = await draw(recordedSnapshot("idle"), <SupportView />, { import_settings_transfer: reply });
    await t.click("导入完整配置");
    const modal = t.controller.getState().modal;
    expect(modal).toEqual(opened ? { kind: "transfer-import", token: (recordedValue(name) as { token: string }).token } : null);
  });

  it.each([
    ["settings-transfer-picked", null],
    ["settings-transfer-pick-cancelled", { kind: "diagnostics" }],
  ])("%s closes the open dialog on success unless the file dialog was closed without a choice", async (name, left) => {
    const t = await draw(recordedSnapshot("idle"), <ModalHost />, { import_settings_transfer: recorded(name) as ActionReply });
    await act(async () => t.controller.openModal({ kind: "diagnostics" }));
    await act(async () => void (await t.controller.run("import_settings_transfer", { step: "pick" }, { closeOnSuccess: true })));
    expect(t.controller.getState().modal).toEqual(left);
  });

  it.each([
    ["export-template", /^网络模板已导出（0 条链路、\d+ 条分流规则）：.*Tarvel-网络模板\.yaml$/],
    ["export-template-cancelled", /^已取消导出$/],
  ])("%s says where the network template went", async (name, said) => {
    const t = await draw(recordedSnapshot("idle"), <ModalHost />, { export_template: recorded(name) as ActionReply });
    await act(async () => t.controller.openModal({ kind: "template-export" }));
    await t.click("导出");
    expect(t.calls.find((c) => c.action === "export_template")?.payload).toEqual({ source: "tarvel", include_secrets: false });
    expect(t.host.querySelector('[role="status"]')?.textContent).toMatch(said);
  });

  it.each([
    ["import-yaml-nodes", { kind: "route", seed: "东京" }],
    ["import-yaml-cancelled", { kind: "import", first: true }],
  ])("%s offers the first route from the first imported node, or keeps the import open", async (name, next) => {
    const t = await draw(recordedSnapshot("imported-nodes"), <ModalHost />, { import_yaml: recorded(name) as ActionReply });
    await act(async () => t.controller.openModal({ kind: "import", first: true }));
    await t.click("选择文件");
    await t.settle();
    expect(t.controller.getState().modal).toEqual(next);
  });

  it("shows the support service's reference for the sent package", async () => {
    const t = await draw(recordedSnapshot("idle"), <ModalHost />, { send_diagnostics: recorded("send-diagnostics") as ActionReply });
    await act(async () => t.controller.openModal({ kind: "diagnostics" }));
    await t.settle();
    await t.click("发送");
    expect(t.host.querySelector('[role="status"]')?.textContent).toBe("已发送，编号 7F3A09C2B1E4");
  });
});

describe("a subscription", () => {
  it("offers its pending update as such beside the button that applies it", async () => {
    const t = await draw(recordedSnapshot("subscription-update-pending"), <HomeView />);
    await t.click("订阅 1");
    const row = t.host.querySelector(".sub-row")!;
    expect(row.textContent).toContain("有更新，待应用");
    expect([...row.querySelectorAll("button")].map((b) => b.textContent)).toContain("应用订阅更新");
  });

  it("opens its edit dialog filled with the stored address, and sends what the user changed", async () => {
    const detail = recorded("subscription-detail") as ActionReply;
    const t = await draw(recordedSnapshot("subscription-update-pending"), <ModalHost />, { subscription_detail: detail });
    await act(async () => t.controller.openModal({ kind: "subscription", id: "s1" }));
    await t.settle();
    expect(t.calls.find((c) => c.action === "subscription_detail")?.payload).toEqual({ id: "s1" });
    const stored = (recordedValue("subscription-detail") as { url: string }).url;
    expect(field(t.host, "订阅地址").value).toBe(stored);
    expect(field(t.host, "名称").value).toBe("机场一号");
    await setInput(field(t.host, "订阅地址"), "https://sub.example/other");
    await t.click("保存");
    expect(t.calls.find((c) => c.action === "edit_subscription")?.payload).toEqual({ id: "s1", name: "机场一号", url: "https://sub.example/other" });
  });
});

describe("a cloud device", () => {
  const READY = "服务器已就绪，可以保存并同步。";

  it("is synced and enabled from its card's button, after the confirmation that says so", async () => {
    const t = await draw(recordedSnapshot("cloud-device"), <HomeView />, { cloud_status: recorded("cloud-status-running") as ActionReply });
    await t.click("云端设备 1");
    expect(t.host.querySelector(".sub-row")?.textContent).toContain("运行中（已启动 · 已启用 · 监听中）");
    await t.click("同步并启用");
    expect(t.controller.getState().confirm).toMatchObject({ title: "同步并启用云端代理？", label: "同步并启用", action: "sync_cloud" });
  });

  it("loses its form's ready mark when a later check of the same values fails", async () => {
    const replies: Record<string, ActionReply> = { check_cloud: recorded("check-cloud") as ActionReply };
    const t = await draw(recordedSnapshot("guard-wfp"), <ModalHost />, replies);
    await act(async () => t.controller.openModal({ kind: "cloud", id: "c1" }));
    await t.click("检测");
    expect(t.host.textContent).toContain(READY);
    replies.check_cloud = { ok: false, error: "无法连接服务器：连接超时" };
    await t.click("检测");
    expect(t.host.textContent).not.toContain(READY);
  });

  it("asks before installing Mihomo where the server needs it, and sends the install target back", async () => {
    const t = await draw(recordedSnapshot("guard-wfp"), <ModalHost />, { check_cloud: recorded("check-cloud-install-required") as ActionReply });
    await act(async () => t.controller.openModal({ kind: "cloud", id: "c1" }));
    await t.click("检测");
    const prompt = recordedValue("check-cloud-install-required") as InstallPromptDocument;
    expect(t.controller.getState().confirm).toMatchObject({
      title: "安装 Mihomo？",
      text: `将安装 Mihomo ${prompt.version} 到 ${prompt.destination}（${prompt.path}）。`,
      label: "安装并检测",
      action: "check_cloud",
      payload: expect.objectContaining({ install_target: prompt.install_target }),
    });
    expect(t.host.textContent).not.toContain(READY);
  });

  it.each([
    ["pick-ssh-key", true],
    ["pick-ssh-key-cancelled", false],
  ])("takes the key file the dialog gave (%s)", async (name, chosen) => {
    const t = await draw(recordedSnapshot("guard-wfp"), <ModalHost />, { pick_ssh_key: recorded(name) as ActionReply });
    await act(async () => t.controller.openModal({ kind: "cloud", id: "c1" }));
    const before = field(t.host, "密钥文件").value;
    await t.click("选择");
    const picked = (recordedValue(name) as { path?: string }).path;
    expect(field(t.host, "密钥文件").value).toBe(chosen ? picked : before);
  });

  it("asks for its status again 300 s from now when the reading's own moment has passed", async () => {
    const reply = recorded("cloud-status-running") as ActionReply;
    const { checked_at } = recordedValue("cloud-status-running") as CloudStatusDocument;
    const t = await draw(recordedSnapshot("cloud-device"), <HomeView />, { cloud_status: reply });
    // The page comes back from a sleep 400 s after the server's reading.
    vi.useFakeTimers({ toFake: ["Date", "setInterval", "clearInterval"], now: (checked_at + 400) * 1000 });
    await t.click("云端设备 1");
    const asked = () => t.calls.filter((c) => c.action === "cloud_status").length;
    expect(asked()).toBe(1);
    await act(async () => void vi.advanceTimersByTime(60_000));
    await t.settle();
    expect(asked()).toBe(1);
    await act(async () => void vi.advanceTimersByTime(245_000));
    await t.settle();
    expect(asked()).toBe(2);
  });
});

describe("the local Claude check", () => {
  const cliRow = (host: HTMLElement, label: string) =>
    [...host.querySelectorAll("li")].find((li) => li.querySelector(`input[aria-label="CLI · ${label}"]`))?.textContent ?? "";

  it("draws the scan's finds with their sizes, and the scan after clearing one of them", async () => {
    const t = await draw(recordedSnapshot("idle"), <EnvironmentView />, {
      local_claude: recorded("local-claude-report") as ActionReply,
      local_claude_clean: recorded("local-claude-clean") as ActionReply,
    });
    await t.settle();
    const report = recordedValue("local-claude-report") as LocalClaudeReportDocument;
    const found = report.cli.filter((i) => i.status === "found");
    expect(found.map((i) => i.field)).toEqual(["config", "state"]);
    expect(t.host.textContent).toContain("发现 2 处 Claude 数据 · 用时");
    expect(cliRow(t.host, "用户设置文件")).toMatch(/用户设置文件打开所在位置 3 B 已找到$/);
    // A browser whose data folder the scan could not reach is unreadable, not missing.
    const chrome = report.browsers.find((b) => b.key === "chrome")!;
    expect(chrome.state).toBe("unknown");
    expect(t.host.textContent).toContain("无法确认：用户数据目录访问受限");

    const box = t.host.querySelector<HTMLInputElement>('input[aria-label="CLI · 用户设置文件"]')!;
    await act(async () => box.click());
    await t.click("一键清除 (1)");
    await t.click("清除 1 项");
    expect(t.calls.find((c) => c.action === "local_claude_clean")?.payload).toEqual({
      ids: ["c:config"], labels: { "c:config": "CLI · 用户设置文件" } });
    const cleaned = recordedValue("local-claude-clean") as LocalClaudeCleanedDocument;
    expect(cleaned.cleared).toEqual(["c:config"]);
    expect(t.host.textContent).toContain("已清除 1 项，文件已移到回收站。");
    expect(cliRow(t.host, "用户设置文件")).toMatch(/未找到$/);
    expect(cliRow(t.host, "用户状态文件")).toMatch(/已找到$/);
    // The clean-up wrote its record, which the page now offers to open.
    expect(cleaned.report.records).toBe(true);
    expect(t.host.textContent).toContain("查看清除记录");
  });
});

describe("the browser report's repairs", () => {
  const offered = (host: HTMLElement) => [...host.querySelectorAll(".protection button")].map((b) => b.textContent ?? "").filter((b) => b.startsWith("一键修复"));

  it("offers the WebRTC repair the report's section names, and confirms it as a leak's", async () => {
    const t = await draw(recordedSnapshot("browser-report-webrtc-repair"), <ChecksView />);
    expect(offered(t.host)).toEqual(["一键修复 WebRTC"]);
    await t.click("一键修复 WebRTC");
    expect(t.controller.getState().confirm).toMatchObject({ title: "修复 WebRTC 泄漏？", label: "确认修复", action: "fix_webrtc" });
  });

  it("offers no DNS repair for a DNS leak whose section names none", async () => {
    const report = recordedSnapshot("browser-report-leak").browser_report!;
    expect(report.sections!.find((s) => s.key === "dns")).toMatchObject({ verdict: "leak" });
    const t = await draw(recordedSnapshot("browser-report-leak"), <ChecksView />);
    expect(offered(t.host)).toEqual([]);
  });
});

describe("the client launch check", () => {
  const items = (host: HTMLElement) => [...host.querySelectorAll(".client-items li")].map((li) => li.textContent);
  const platformCard = (host: HTMLElement) =>
    [...host.querySelectorAll(".card")].find((c) => c.querySelector("h2")?.textContent === "平台可用性")?.querySelectorAll("li") ?? [];
  const itemText = (i: ClientCheckReportDocument["checks"][number]) =>
    `${i.label}：${{ pass: "通过", warning: "注意", skipped: "已跳过", fail: "未通过" }[i.status]} ${i.detail}${i.status === "fail" && i.fix ? `建议：${i.fix}` : ""}`;

  it("draws the report's steps with the failing one's advice, and takes the route checks it ran as the page's own", async () => {
    const report = recordedValue("client-check-no-exit") as ClientCheckReportDocument;
    const t = await draw(recordedSnapshot("client-check-route-running"), <ChecksView />, { check_launch_client: recorded("client-check-no-exit") as ActionReply });
    await t.click("检测并启动 Claude");
    expect(t.calls.find((c) => c.action === "check_launch_client")?.payload).toMatchObject({ client: "claude", via: { kind: "route", name: "美国线路" } });
    expect(items(t.host)).toEqual(report.checks.map(itemText));
    expect(items(t.host).at(-1)).toBe("实时出口 IP：未通过 无法测得「美国线路」的公网出口。建议：检查该链路节点和固定端口的连通性后重试。");
    expect(t.host.textContent).toContain("Claude · 需修复");
    const targets = report.observations!.platform as { targets: { name: string }[] };
    expect([...platformCard(t.host)].map((li) => li.textContent)).toEqual(targets.targets.map((x) => `${x.name} 连接失败`));
  });

  it.each([
    ["the core stopped", { running: false }],
    ["the routes changed since", { route_generation: 1 }],
  ])("leaves the route checks a report ran out when %s", async (_, change) => {
    const t = await draw({ ...recordedSnapshot("client-check-route-running"), ...change }, <ChecksView />, {
      check_launch_client: recorded("client-check-no-exit") as ActionReply,
    });
    await t.click("检测并启动 Claude");
    expect(items(t.host)).toHaveLength(4);
    expect(platformCard(t.host)).toHaveLength(0);
  });

  it("keeps the steps the check sent on its way when no report comes back", async () => {
    const updates = recordedValue("client-check-no-exit-progress") as unknown[];
    const t = await draw(recordedSnapshot("client-check-route-running"), <ChecksView />, { check_launch_client: { ok: false, error: "检测中断" } }, undefined, {
      check_launch_client: updates,
    });
    await t.click("检测并启动 Claude");
    expect(items(t.host)).toEqual(["本机安装：通过 已识别 Claude。", "检测链路：通过 「美国线路」固定端口 9。", "客户端代理路径：通过 系统代理使用该链路的固定端口。"]);
    expect(t.host.textContent).toContain("未取得客户端检测结果，请重新检测。");
    expect(platformCard(t.host)).toHaveLength(3);
  });

  it("opens the download dialog for a client that is not installed", async () => {
    const t = await draw(recordedSnapshot("client-check-route-running"), <ChecksView />, { check_launch_client: recorded("client-check-missing") as ActionReply });
    await t.click("检测并启动 ChatGPT");
    expect(items(t.host)).toEqual(["本机安装：未通过 未检测到 ChatGPT。建议：从官网下载并安装后重新检测。"]);
    expect(t.controller.getState().modal).toMatchObject({ kind: "client-download", client: "chatgpt", cli: false });
  });
});

describe("the activity page", () => {
  it("asks for every connection without a route focus and lists them newest first with where they entered and went", async () => {
    const view = recordedValue("connections-two") as ConnectionsViewDocument;
    const t = await draw(recordedSnapshot("connections-route-running"), <ActivityView />, { connections: recorded("connections-two") as ActionReply });
    expect(t.calls.find((c) => c.action === "connections")?.payload).toEqual({});
    expect(t.host.querySelector("h2")?.textContent).toBe(`活动连接 ${view.total}`);
    expect(t.host.textContent).toContain("↑ 2.0 KB · ↓ 1.0 MB");
    expect(rows(t.host.querySelector("table")).map((r) => r.slice(0, 4))).toEqual([
      ["223.5.5.5:53", "智能分流 7900", "直连", "GeoIP CN"],
      ["claude.ai:443", "固定端口 7901", "美国线路", "固定端口，不经过规则"],
    ]);
  });

  it("sends the focused route, and no route once the focus is cleared", async () => {
    function OnActivity() {
      return usePage().page === "activity" ? <ActivityView /> : null;
    }
    const t = await draw(recordedSnapshot("connections-route-running"), <OnActivity />, { connections: recorded("connections-route") as ActionReply });
    await act(async () => t.controller.go("activity", "美国线路"));
    await t.settle();
    const asked = () => t.calls.filter((c) => c.action === "connections").map((c) => c.payload);
    expect(asked()).toEqual([{ route: "美国线路" }]);
    expect(rows(t.host.querySelector("table")).map((r) => r[2])).toEqual(["美国线路"]);
    await t.click("清除链路筛选：美国线路");
    expect(asked().at(-1)).toEqual({});
  });

  it.each([
    ["core", "logs-core"],
    ["app", "logs-app"],
  ])("draws the %s log's lines, newest entry first, a line without time under its entry", async (source, name) => {
    const lines = (recordedValue(name) as { lines: LogLineDocument[] }).lines;
    const t = await draw(recordedSnapshot("connections-route-running"), <ActivityView />, { logs: recorded(name) as ActionReply });
    await act(async () => t.controller.setTab("activityTab", "logs"));
    if (source !== "core") {
      const select = t.host.querySelector<HTMLSelectElement>('select[aria-label="日志来源"]')!;
      await act(async () => {
        select.value = source;
        select.dispatchEvent(new Event("change", { bubbles: true }));
      });
    }
    await t.settle();
    expect(t.calls.filter((c) => c.action === "logs").at(-1)?.payload).toEqual({ source });
    const entries = [...t.host.querySelectorAll(".log-list > li")];
    const heads = lines.filter((l) => l.time !== "");
    expect(entries).toHaveLength(heads.length);
    expect(entries[0].textContent).toContain(heads.at(-1)!.text);
    const trailing = lines.filter((l) => l.time === "");
    expect([...t.host.querySelectorAll(".log-more")].map((d) => d.textContent)).toEqual(trailing.map((l) => l.text));
    if (source === "core") expect(entries[0].querySelector(".reason")?.textContent).toBe("连接超时 · claude.ai:443");
  });
});

describe("the exit summary's outside pages", () => {
  it("draws each page's address and place, and says when it differs from the expected exit or its address family", async () => {
    const replies = { cn: "ip111-cn", us: "ip111-us-other", google: "ip111-google-v6" } as const;
    const t = await draw(recordedSnapshot("exit-sources-route-running"), <HomeView />, {
      ip111: (payload) => recorded(replies[(payload as { source: keyof typeof replies }).source]) as ActionReply,
    });
    await t.settle();
    expect(t.calls.filter((c) => c.action === "ip111").map((c) => c.payload)).toEqual(
      Object.keys(replies).map((source) => ({ source, via: { kind: "route", name: "美国线路" } })),
    );
    const cards = [...t.host.querySelectorAll(".probe-card")].map((c) => c.textContent ?? "");
    const cn = recordedValue("ip111-cn") as ExitSourceDocument;
    const us = recordedValue("ip111-us-other") as ExitSourceDocument;
    const google = recordedValue("ip111-google-v6") as ExitSourceDocument;
    expect(cards[2]).toContain(`${google.ip} ${google.location}`);
    expect(cards[0]).toContain(`${cn.ip} ${cn.location}`);
    expect(cards[0]).not.toContain("不同");
    expect(cards[1]).toContain(`${us.ip} ${us.location}该站所见 IP 与预期出口 ${us.different_from} 不同`);
    expect(cards[2]).toContain("IPv6 未核验，预期出口使用另一种地址类型");
  });
});

// The download's progress cannot be recorded (it needs a download server); the updates here keep
// the declaration, which the installer's stream report follows.
describe("the client download's progress", () => {
  it.each([
    [{ download: { received: 1536, total: 4096 } }, "37%"],
    [{ download: { received: 1536, total: null } }, "1536 字节"],
  ])("%j reads %s", async (update, shown) => {
    expect(validate(ACTION_PROGRESS.download_client, update)).toEqual([]);
    const t = await draw(recordedSnapshot("idle"), <ModalHost />, { download_client: { ok: true, value: { cancelled: true } } }, undefined, { download_client: [update] });
    act(() => t.controller.openModal({ kind: "client-download", client: "claude" }));
    await t.click("下载安装包");
    expect(t.calls.find((c) => c.action === "download_client")?.payload).toMatchObject({ client: "claude", mode: "desktop" });
    expect([...t.host.querySelectorAll(".dialog p")].map((p) => p.textContent)).toContain(shown);
  });
});

describe("the node dialog's test", () => {
  it("words the record the backend gave for a node it could not reach", async () => {
    const t = await draw(recordedSnapshot("idle"), <ModalHost />, { test_node: recorded("test-node-failed") as ActionReply });
    act(() => t.controller.openModal({ kind: "node" }));
    await t.click("测试");
    expect(t.calls.find((c) => c.action === "test_node")).toBeTruthy();
    // The exit is "unknown": no word on it, and the record's own sentence is the notice.
    expect([...t.host.querySelectorAll("p.muted")].map((p) => p.textContent)).toContain("连接失败");
    expect(t.host.textContent).toContain((recordedValue("test-node-failed") as { detail: string }).detail);
  });
});
