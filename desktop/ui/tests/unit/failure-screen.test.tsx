import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FailureScreen } from "../../src/App";
import { failureRecord } from "../../src/failures";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root;
let host: HTMLElement;
beforeEach(() => {
  host = document.createElement("div");
  document.body.append(host);
  root = createRoot(host);
});
afterEach(() => {
  act(() => root.unmount());
  host.remove();
  delete window.tarvel;
});

function button(text: string): HTMLButtonElement {
  const found = [...host.querySelectorAll("button")].find((b) => b.textContent === text);
  if (!found) throw new Error(`no button ${text}`);
  return found;
}

describe("the whole-page failure screen", () => {
  it.each([
    [{ ok: true, value: null }, "链路已停止。"],
    [{ ok: false, error: "核心未响应" }, "核心未响应"],
    [{ ok: false, error: "" }, "操作失败"],
    ["reject", "操作失败"],
  ])("stop answered %j shows %s", async (reply, text) => {
    const call = vi.fn(() => (reply === "reject" ? Promise.reject(new Error("")) : Promise.resolve(reply)));
    window.tarvel = { call, snapshot: vi.fn() } as never;
    act(() => root.render(<FailureScreen error={new Error("渲染失败")} />));
    expect(host.textContent).toContain("界面显示出错");
    expect(host.textContent).toContain("渲染失败");
    await act(async () => button("停止全部链路").click());
    expect(call).toHaveBeenCalledWith("stop", {});
    expect(host.querySelector('[role="status"]')?.textContent).toBe(text);
  });

  it("asks before quitting, also on a quit request from the shell", async () => {
    const call = vi.fn(() => Promise.resolve({ ok: true, value: null }));
    window.tarvel = { call, snapshot: vi.fn() } as never;
    act(() => root.render(<FailureScreen error={new Error("x")} />));
    expect(host.textContent).not.toContain("退出会停止全部链路，应用可能恢复直连。");
    act(() => void window.dispatchEvent(new CustomEvent("tarvel-quit-request", { detail: null })));
    expect(host.textContent).toContain("退出会停止全部链路，应用可能恢复直连。");
    await act(async () => button("确认退出").click());
    expect(call).toHaveBeenCalledWith("quit", {});
  });
});

describe("failure records", () => {
  it.each([
    [new TypeError("a is undefined"), "\n    at View", { message: "a is undefined", componentStack: "\n    at View" }],
    ["plain text", undefined, { message: "plain text", componentStack: "", stack: "" }],
    [{ code: 1 }, null, { message: "[object Object]", componentStack: "" }],
  ])("%s", (error, stack, expected) => {
    const rec = failureRecord("caught", error, stack);
    expect(Object.keys(rec)).toEqual(["type", "message", "componentStack", "stack"]);
    expect(rec).toMatchObject({ type: "caught", ...expected });
  });
});
