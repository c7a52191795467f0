// The views drawn from the documents the real backend recorded: the Chrome icon button, the DNS
// guard panel, the cloud device form's ready mark, the TUN switch's tooltip, the exit monitor's
// words and the traffic panel.
import { act } from "react";
import { afterEach, describe, expect, it } from "vitest";
import type { ActionReply, Snapshot } from "../../src/bridge";
import type { PlatformResult } from "../../src/checks";
import { Traffic } from "../../src/contract/backend";
import { validate } from "../../src/contract/schema";
import { ModalHost } from "../../src/components/Modals";
import { Sidebar, TopBar } from "../../src/components/Frame";
import { formatBytes } from "../../src/domain/values";
import { ChecksView } from "../../src/views/Checks";
import { SupportView } from "../../src/views/Pages";
import { buildSignals, type MonitorInput } from "../../src/views/monitor/signals";
import { recorded, recordedSnapshot, recordedValue } from "./documents";
import { buttons, draw, field, setInput, unmountAll } from "./render";

afterEach(unmountAll);

describe("the Chrome icon button", () => {
  it.each([
    ["chrome-shortcut-pending", "取消自动绑定", "chrome_shortcut_unbind"],
    ["chrome-shortcut-bound", "解除绑定", "chrome_shortcut_unbind"],
    ["chrome-shortcut-changed", "清除绑定", "chrome_shortcut_unbind"],
    ["dns-guard-waiting", "自动绑定 Chrome", "chrome_shortcut_auto"],
  ])("%s reads %s and sends %s", async (name, label, action) => {
    const t = await draw(recordedSnapshot(name), <ChecksView />);
    await t.click(label);
    expect(t.calls.map((c) => c.action)).toContain(action);
  });
});

describe("the DNS guard panel", () => {
  const group = "境外域名经「Proxies」用加密 DNS 解析。设置保存在 Tarvel 中，Clash Verge 重新生成配置或重启后会自动重新应用。";
  it.each([
    ["dns-guard-waiting", "DNS 防护已开启", "等待代理软件运行后自动应用。", "代理软件"],
    ["dns-guard-group", "DNS 防护已开启 · Clash Verge", group, "Clash Verge"],
    ["dns-guard-error", "DNS 防护已开启 · Clash Verge", "DNS 防护暂时无法应用，稍后自动重试。", "Clash Verge"],
  ])("%s: %s, %s, and its confirmation names %s", async (name, heading, line, client) => {
    const t = await draw(recordedSnapshot(name), <ChecksView />);
    const panel = t.host.querySelector('[aria-label="DNS 防护"]')!;
    expect([...panel.querySelectorAll("p")].map((p) => p.textContent)).toEqual([heading, line]);
    await t.click("关闭防护");
    expect(t.controller.getState().confirm).toMatchObject({
      title: "关闭 DNS 防护？",
      text: `${client} 将恢复使用它自己的 DNS 设置，DNS 泄漏可能重新出现。`,
      label: "关闭防护",
      action: "undo_dns_fix",
    });
  });

  it("is not shown while the guard is off", async () => {
    const t = await draw(recordedSnapshot("guard-wfp"), <ChecksView />);
    expect(t.host.querySelector('[aria-label="DNS 防护"]')).toBeNull();
  });
});

describe("the cloud device form", () => {
  const READY = "服务器已就绪，可以保存并同步。";

  it("is ready after a successful check while host, user, port and key file stay as checked", async () => {
    const t = await draw(recordedSnapshot("guard-wfp"), <ModalHost />, { check_cloud: recorded("check-cloud") as ActionReply });
    await act(async () => t.controller.openModal({ kind: "cloud", id: "c1" }));
    expect(t.host.textContent).not.toContain(READY);
    await t.click("检测");
    expect(t.host.textContent).toContain(READY);
    // The name and the proxy port are not the connection.
    await setInput(field(t.host, "名称"), "大阪云");
    expect(t.host.textContent).toContain(READY);
    await setInput(field(t.host, "主机"), "203.0.113.6");
    expect(t.host.textContent).not.toContain(READY);
    await setInput(field(t.host, "主机"), "203.0.113.5");
    expect(t.host.textContent).toContain(READY);
    await setInput(field(t.host, "密钥文件"), "/tmp/other");
    expect(t.host.textContent).not.toContain(READY);
  });

  it("is not ready after a failed check", async () => {
    const t = await draw(recordedSnapshot("guard-wfp"), <ModalHost />, { check_cloud: { ok: false, error: "找不到 SSH 私钥文件，请重新选择。" } });
    await act(async () => t.controller.openModal({ kind: "cloud", id: "c1" }));
    await t.click("检测");
    expect(t.host.textContent).not.toContain(READY);
  });
});

describe("the TUN switch", () => {
  it("names the guard's protected program paths while it is active with WFP", async () => {
    const t = await draw(recordedSnapshot("guard-wfp"), <TopBar />);
    expect(t.host.querySelector("label.switch")?.getAttribute("title")).toBe("已保护 3 个程序路径");
  });

  it.each([
    [{ wfp: false }, "全机 TUN 接管，链路断开时自动熔断"],
    [{ active: false }, "全机 TUN 接管，链路断开时自动熔断"],
    [{ wfp_error: "应用内核保护更新失败：x" }, "应用内核保护更新失败：x"],
  ])("with %j reads %s", async (change, tip) => {
    const snapshot = recordedSnapshot("guard-wfp");
    const t = await draw({ ...snapshot, system_guard: { ...snapshot.system_guard!, ...change } }, <TopBar />);
    expect(t.host.querySelector("label.switch")?.getAttribute("title")).toBe(tip);
  });
});

describe("the exit monitor's words", () => {
  const signals = (snapshot: Snapshot, platform: PlatformResult | null): ReturnType<typeof buildSignals> => {
    const input: MonitorInput = {
      snapshot,
      route: "",
      active: false,
      reputation: null,
      fingerprint: null,
      platform,
      browser: snapshot.browser_report ?? null,
      checking: "",
      env: null,
      pageTimeZone: "UTC",
      pageLanguage: "en-US",
      now: new Date(0),
    };
    return buildSignals(input);
  };
  const signal = (all: ReturnType<typeof buildSignals>, key: string) => all.find((s) => s.key === key)!;

  it("gives each failing platform its result word", () => {
    const platform = recordedValue("platform-check-failing") as PlatformResult;
    const found = signal(signals(recordedSnapshot("guard-wfp"), platform), "platform");
    expect([found.value, found.detail]).toEqual(["0/3 可达", "ChatGPT 连接失败；Anthropic API 连接失败；Antigravity 连接失败"]);
  });

  it.each([
    ["browser-report-leak", { ip: "检测到泄漏", dns: "检测到泄漏" }],
    ["browser-report-risk", { ip: "未能判定", dns: "泄漏风险" }],
  ])("%s reads %j", (name, words) => {
    const all = signals(recordedSnapshot(name), null);
    expect({ ip: signal(all, "ip").value, dns: signal(all, "dns").value }).toEqual(words);
  });
});

describe("the traffic panel", () => {
  it.each([
    [0, "0 B"],
    [735.9393313693375, "736 B"],
    [1023.6, "1024 B"],
    [1024, "1.0 KB"],
    [81920, "80.0 KB"],
  ])("%d bytes read %s", (bytes, shown) => {
    expect(formatBytes(bytes)).toBe(shown);
  });

  it("draws rates below 1 KB/s in whole bytes", async () => {
    const traffic = { upload_rate: 735.9393313693375, download_rate: 81920, upload_total: 1048576, download_total: 512.5, sample_time: 1777622400 };
    expect(validate(Traffic, { ...traffic, connections_by_entry: {}, connections_by_route: {}, memory_bytes: null, ai_services_by_route: {}, claude: null })).toEqual([]);
    const t = await draw({ ...recordedSnapshot("guard-wfp"), running: true, traffic }, <Sidebar />);
    const panel = t.host.querySelector('[aria-label="流量"]')!;
    expect([...panel.querySelectorAll("div")].map((d) => d.textContent)).toEqual(["↑ 736 B/s · ↓ 80.0 KB/s", "总计 ↑ 1.0 MB · ↓ 513 B"]);
    expect(buttons(t.host).length).toBeGreaterThan(0);
  });
});

describe("the client check panel", () => {
  it("words every item status the check sends", async () => {
    const report = {
      client: "claude", route: "", status: "ready", mode: "desktop", repair: null, detail: "检测通过，可以启动 Claude。",
      checks: [
        { key: "install", label: "本机安装", detail: "已识别 Claude。", status: "pass" },
        { key: "expected", label: "预期 IP 比对", detail: "未设置预期 IP，已跳过比对。", status: "skipped" },
        { key: "dns", label: "DNS 归属", detail: "部分 DNS 服务器查不到网络归属，其余归属符合预期；不影响启动。", status: "warning" },
      ],
    };
    const t = await draw(recordedSnapshot("guard-wfp"), <ChecksView />, { check_launch_client: { ok: true, value: report } });
    await t.click("检测并启动 Claude");
    expect([...t.host.querySelectorAll(".client-items li")].map((li) => li.textContent)).toEqual([
      "本机安装：通过 已识别 Claude。",
      "预期 IP 比对：已跳过 未设置预期 IP，已跳过比对。",
      "DNS 归属：注意 部分 DNS 服务器查不到网络归属，其余归属符合预期；不影响启动。",
    ]);
  });
});

describe("the WebRTC protection panel", () => {
  const panel = (host: HTMLElement) => host.querySelector('[aria-label="WebRTC 防护"]');
  it("lists a value another source set, even with nothing Tarvel could undo", async () => {
    const t = await draw(recordedSnapshot("browser-report-risk"), <ChecksView />);
    expect([...panel(t.host)!.querySelectorAll("p, li")].map((e) => e.textContent)).toEqual([
      "WebRTC 防护",
      "Chrome 的 WebRTC 策略由其他来源设置：default",
    ]);
    expect(buttons(panel(t.host) as HTMLElement)).toEqual([]);
  });

  // Windows removes the current user's values after an administrator prompt; Linux removes the
  // machine's policy files through the root helper.
  it.each([
    ["Windows", "移除 Tarvel 写入的浏览器 WebRTC 策略，需要 Windows 管理员授权。"],
    ["Linux", "移除 Tarvel 写入的浏览器 WebRTC 策略（对本机所有用户生效），需要授权 Tarvel 的 root 辅助程序。"],
  ])("offers the undo while on; on %s it asks %s", async (platform, text) => {
    const t = await draw(recordedSnapshot("browser-report-leak"), <ChecksView />, {}, platform);
    expect(panel(t.host)!.querySelector("p")!.textContent).toBe("WebRTC 防护已开启");
    await act(async () => (panel(t.host)!.querySelector("button") as HTMLButtonElement).click());
    expect(t.controller.getState().confirm).toMatchObject({ title: "关闭 WebRTC 防护？", text, label: "关闭防护", action: "undo_webrtc_fix" });
  });

  it.each([
    ["Windows", "DNS 修复通过代理软件的控制接口修改其运行中的 DNS 设置；写入 WebRTC 策略时会弹出一次 Windows 管理员授权。"],
    ["Linux", "DNS 修复通过代理软件的控制接口修改其运行中的 DNS 设置；写入 WebRTC 策略时会请求一次授权 Tarvel 的 root 辅助程序，策略对本机所有用户生效。"],
  ])("the repair's confirmation on %s reads %s", async (platform, text) => {
    // A WebRTC leak with Chrome's and Chromium's values missing, so that the repair is offered.
    const t = await draw(recordedSnapshot("browser-report-webrtc-repair"), <ChecksView />, {}, platform);
    await t.click("一键修复 WebRTC");
    expect(t.controller.getState().confirm?.text).toBe(text);
  });
});

// The settings page names where this build keeps the secrets and its sign-in start: Windows its
// user's data protection and start-up settings, Linux the user's key file and desktop autostart.
describe("the settings page's platform words", () => {
  it.each([
    ["Windows", "节点密码、密钥和订阅地址以当前 Windows 用户的数据保护加密保存。", "开机自启动（暂时无法读取 Windows 启动设置。）"],
    ["Linux", "节点密码、密钥和订阅地址以当前用户的密钥文件 $XDG_CONFIG_HOME/tarvel/data-protection.key 加密保存。", "开机自启动（暂时无法读取桌面的自动启动项。）"],
  ])("on %s the about card reads %s and an unreadable sign-in start %s", async (platform, secrets, autostart) => {
    const t = await draw({ ...recordedSnapshot("idle"), autostart: null }, <SupportView />, {}, platform);
    const notes = [...t.host.querySelectorAll("p.muted")].map((p) => p.textContent);
    expect(notes).toContain(secrets);
    const start = [...t.host.querySelectorAll("label.field")].find((l) => l.textContent!.startsWith("开机自启动"))!;
    expect(start.textContent).toBe(autostart);
    expect((start.querySelector("input") as HTMLInputElement).disabled).toBe(true);
    expect(t.host.textContent!.includes("Windows")).toBe(platform === "Windows");
  });
});
