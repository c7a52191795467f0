// The node and route editors and the first-route import, over the backend's recorded poll.
import { act } from "react";
import { afterEach, describe, expect, it } from "vitest";
import { ModalHost } from "../../src/components/Modals";
import { recordedSnapshot } from "./documents";
import { draw, field, setInput, unmountAll } from "./render";

afterEach(unmountAll);


describe("copying a node", () => {
  it("keeps its role, which the backend saves", async () => {
    const t = await draw(recordedSnapshot("guard-wfp"), <ModalHost />);
    await act(async () => t.controller.openModal({ kind: "node", name: "静态美国", copy: true }));
    await t.click("保存");
    const saved = t.calls.find((c) => c.action === "save_node")!.payload as Record<string, unknown>;
    expect([saved.role, saved.roles, saved.copy_from]).toEqual(["exit", ["exit"], "静态美国"]);
  });
});

describe("the route editor's test result", () => {
  it.each([
    ["名称", "美国线路 2", "链路可用"],
    ["端口", "7911", "链路可用"],
    ["预期公网 IP", "203.0.113.8", "链路已修改，请重新测试。"],
  ])("a change of %s to %s leaves %s", async (label, value, shown) => {
    const t = await draw(recordedSnapshot("guard-wfp"), <ModalHost />, { test_chain: { ok: true, value: { detail: "链路可用" } } });
    await act(async () => t.controller.openModal({ kind: "route", name: "美国线路" }));
    await t.click("测试");
    expect(t.host.textContent).toContain("链路可用");
    await setInput(field(t.host, label), value);
    expect(t.host.textContent).toContain(shown);
  });
});

describe("a first-route import", () => {
  it("that yields no usable node keeps the dialog open beside the banner", async () => {
    // The backend's poll of a setup without nodes or routes, as it stays after the import.
    const t = await draw(recordedSnapshot("dns-guard-waiting"), <ModalHost />, { subscribe: { ok: true, value: { count: 0 } } });
    await act(async () => t.controller.openModal({ kind: "subscription", first: true }));
    await setInput(field(t.host, "订阅地址"), "https://sub.example/empty");
    await t.click("下载并导入");
    expect(t.controller.getState().error).toBe("没有可用节点，请检查导入内容。");
    expect(t.controller.getState().modal).toMatchObject({ kind: "subscription", first: true });
    expect(t.host.querySelector('[role="dialog"]')).not.toBeNull();
  });
});
