import type { Snapshot } from "../../src/bridge";
import { describe, expect, it } from "vitest";
import { editorDefaults } from "../../src/components/Dialogs";
import { charCount, copyName, defaultRoutePort, routePayload, routeRefusal, type RouteDraft } from "../../src/domain/forms";

describe("copy names", () => {
  it.each([
    ["A", [], "A 副本"],
    ["A", ["A 副本"], "A 副本 2"],
    ["A", ["A 副本", "A 副本 2", "A 副本 4"], "A 副本 3"],
    ["A", ["A 副本 2"], "A 副本"],
  ])("%s with %j taken gives %s", (name, taken, copy) => {
    expect(copyName(name, taken)).toBe(copy);
  });
});

describe("default route port", () => {
  it.each([
    [[7901, 7902], 7903, 7904],
    [["7901", 7903], 7900, 7902],
    [[], undefined, 7901],
    [[7901], "7902", 7903],
    [Array.from({ length: 99 }, (_, i) => 7901 + i), 7900, ""],
  ])("routes on %j and smart routing on %j give %j", (ports, smart, port) => {
    const snapshot = { routes: ports.map((p, i) => ({ name: `r${i}`, port: p })), smart_routing: smart === undefined ? {} : { port: smart } };
    expect(defaultRoutePort(snapshot)).toBe(port);
  });
});

describe("route editor", () => {
  const snapshot = {
    nodes: [
      { name: "a", excluded: "", group_id: "g1", roles: [] },
      { name: "b", excluded: "", group_id: "", roles: ["exit"] },
      { name: "f", excluded: "free", group_id: "", roles: [] },
    ],
    resource_groups: [{ id: "g1" }, { id: "g2" }],
  } as unknown as Snapshot;
  const draft = (hops: Array<[string, string]>, extra: Partial<RouteDraft> = {}): RouteDraft => ({
    name: " 新链路 ",
    port: "7904",
    expected: "",
    exit_only: false,
    hops: hops.map(([node, pool]) => ({ node, pool })),
    ...extra,
  });

  it.each([
    [draft([["a", ""], ["a", ""]]), "同一个节点不能重复出现在链路中。"],
    [draft([["gone", ""]]), "链路中有已筛除或已移除的节点，请重新选择。"],
    [draft([["f", ""]]), "链路中有已筛除或已移除的节点，请重新选择。"],
    [draft([["", "g2"]]), "可变跳所选的分组里还没有节点，请先在「代理」中添加。"],
    [draft([["b", ""]], { exit_only: true }), "开启「全部走出口」需要填写预期公网 IP。"],
    [draft([["a", ""], ["", "role:exit"]], { exit_only: true, expected: "1.1.1.1" }), "开启「全部走出口」需要填写预期公网 IP。"],
    [draft([["b", ""]], { exit_only: true, expected: "1.1.1.1" }), ""],
    [draft([["", ""], ["a", ""], ["b", ""]]), ""],
  ])("%j refuses with %j", (d, refusal) => {
    expect(routeRefusal(snapshot, d)).toBe(refusal);
  });

  it("saves the chain in order, pools only when a hop is one, no expected after a pool, no original for a new route", () => {
    expect(routePayload(snapshot, draft([["", ""], ["a", ""], ["b", ""]], { expected: " 1.1.1.1 " }), "")).toEqual({
      name: "新链路",
      port: 7904,
      expected: "1.1.1.1",
      chain: ["a", "b"],
      pools: [],
      mode: "自定义链路",
      exit_only: false,
    });
    expect(routePayload(snapshot, draft([["b", ""], ["", "g1"]], { expected: "1.1.1.1" }), "旧链路")).toEqual({
      name: "新链路",
      port: 7904,
      expected: "",
      chain: ["b", "a"],
      pools: ["", "g1"],
      mode: "自定义链路",
      exit_only: false,
      original: "旧链路",
    });
  });
});

describe("editor defaults", () => {
  const snapshot = { resource_groups: [{ id: "g1" }], routes: [{ name: "only-exit", exit_only: true }, { name: "r2" }] };
  it.each([
    [null, {}, { group_id: "", role: "", type: "http", route: "r2", process: "Claude.exe" }],
    [null, { group_id: "g1", role: "exit" }, { group_id: "g1", role: "exit", type: "http" }],
    [{ name: "n", type: "ss", roles: ["front"], group_id: "gone" }, { group_id: "g1" }, { original: "n", group_id: "g1", role: "front", type: "ss" }],
    [{ name: "n", type: "socks5", roles: [], group_id: "g1" }, {}, { original: "n", name: "n", group_id: "g1", role: "" }],
  ])("%j opened with %j", (item, opened, expected) => {
    const form = editorDefaults(snapshot, item, opened);
    expect(form).toMatchObject(expected);
    expect(form).not.toHaveProperty("password");
    if (!item) expect(form).not.toHaveProperty("original");
  });
});

describe("password lengths", () => {
  it.each([
    ["1234567", 7],
    ["八个中文字符组成", 8],
    ["😀😀😀😀", 4],
  ])("%s has %i characters", (value, n) => {
    expect(charCount(value)).toBe(n);
  });
});
