import { describe, expect, it } from "vitest";
import {
  blockedMessage, cleanMessage, entries, entryEffect, entryLabel, entryOwner, sizeText, summary, validReport, type Item, type Report,
} from "../../src/domain/localClaude";

const item = (id: string, field: string, status: Item["status"], extra: Partial<Item> = {}): Item =>
  ({ id, field, status, open: false, clear: status === "found", ...extra });
const REPORT: Report = {
  default_browser: { name: "Edge", supported: true },
  browsers: [{ key: "edge", name: "Edge", default: true, state: "found", profiles: [{ name: "Default", items: [
    item("b:edge:Default:site", "site", "found"), item("b:edge:Default:cache", "cache", "found"), item("b:edge:Default:history", "history", "missing")] }] }],
  desktop: [item("d:data", "data", "found")],
  cli: [item("c:env", "env", "found", { detail: "CLAUDE_X、claude_y", optional: true }), item("c:ide", "ide", "found", { optional: true })],
  records: false,
};

describe("the local Claude report", () => {
  it("is taken only with its three lists", () => {
    expect(validReport(REPORT)).toBe(REPORT);
    expect(validReport({ items: [] } as never)).toBeNull();
    expect(validReport({ browsers: [], desktop: [], cli: {} } as never)).toBeNull();
    expect(validReport(true)).toBeNull();
    expect(validReport(null)).toBeNull();
  });

  it("counts Claude's own finds apart from the browsers' shared data", () => {
    expect(summary(REPORT)).toBe("发现 4 处 Claude 数据，1 处浏览器通用数据");
    expect(summary({ default_browser: null, browsers: [], desktop: [item("d:data", "data", "missing")], cli: [], records: false })).toBe("未发现 Claude 数据");
  });

  it("labels, effects and owners of each kind of item", () => {
    const all = entries(REPORT);
    expect(all.map(entryLabel)).toEqual(["Edge · Default · Claude 站点数据", "Edge · Default · 浏览器缓存", "Edge · Default · 历史记录",
      "桌面端 · 用户数据目录", "CLI · 环境变量", "CLI · 编辑器扩展"]);
    expect(entryEffect(all[4])).toBe("删除这些用户环境变量（先备份），之后新打开的程序生效：CLAUDE_X、claude_y");
    expect(all.map(entryOwner)).toEqual(["Edge", "Edge", "Edge", "Claude", "", "相关编辑器"]);
  });

  it("sizes in binary units, whole bytes and a lower bound marked", () => {
    const cases: Array<[number, boolean, string]> = [[512, false, "512 B"], [1536, false, "1.5 KB"], [20 * 1024 * 1024, true, "≥ 20 MB"],
      [10.4 * 1024, false, "10 KB"]];
    for (const [size, partial, shown] of cases) expect(sizeText(item("x", "data", "found", { size, partial }))).toBe(shown);
    expect(sizeText(item("x", "data", "missing", { size: 5 }))).toBe("");
  });

  it("tells what the clean-up did", () => {
    const labels = { "c:env": "CLI · 环境变量", x: "X" };
    expect(cleanMessage({ report: REPORT, blocked: [], cleared: ["d:data"], failed: [], backup: true }, labels)).toEqual({
      text: "已清除 1 项，文件已移到回收站。注册表项已先备份，可在“查看清除记录”里找到。", alert: false });
    expect(cleanMessage({ report: REPORT, blocked: [], cleared: [], failed: [{ id: "c:env", reason: "backup" }, { id: "x", reason: "missing" }, { id: "y", reason: "odd" }], backup: false }, labels)).toEqual({
      text: "3 项未清除：CLI · 环境变量（注册表备份失败，未删除）；X（已不存在）；y（仍有残留）", alert: true });
    expect(blockedMessage(["Chrome", "Edge"])).toBe("请先完全退出 Chrome、Edge（包括后台进程），再清除。Edge 开启“启动增强”时会在后台常驻，可在 Edge 设置 → 系统和性能 中关闭。");
  });
});
