// The views that draw action replies, each fed the reply the real backend recorded: the port
// check's owners, the route probe, the exit monitor's fingerprint rows.
import { afterEach, describe, expect, it } from "vitest";
import type { ActionReply } from "../../src/bridge";
import type { PortsDocument } from "../../src/contract/actions";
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
