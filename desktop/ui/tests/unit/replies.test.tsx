// The views that draw action replies, each fed the reply the real backend recorded: the port
// check's owners, the route probe, the exit monitor's fingerprint rows.
import { act } from "react";
import { afterEach, describe, expect, it } from "vitest";
import type { ActionReply } from "../../src/bridge";
import type { PortsDocument } from "../../src/contract/actions";
import ExitMonitor from "../../src/views/exit-monitor";
import { SupportView } from "../../src/views/Pages";
import { recorded, recordedSnapshot, recordedValue } from "./documents";
import { draw, unmountAll } from "./render";

afterEach(unmountAll);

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
