import { describe, expect, it } from "vitest";
import { PRESETS, categoryNameError, draftKey, newRule, routingDraft, saveRoutingPayload } from "../../src/domain/routing";

describe("smart-routing drafts", () => {
  const snapshot = {
    active_profile: "p1",
    config_revision: 5,
    routes: [{ name: "r1" }, { name: "r2" }],
    system_proxy_route: "r2",
    smart_routing: {
      port: 7910,
      rules: [{ kind: "DOMAIN", value: "a.example", target: "r1", category: "claude" }],
      categories: [{ id: "gpt", name: "OpenAI", enabled: false }, { id: "custom-1", name: "工作", enabled: true }],
    },
  };

  it("starts from the stored rules with the built-in categories first", () => {
    const draft = routingDraft(snapshot);
    expect(draft.key).toBe(draftKey(snapshot));
    expect(draft.categories.map((c) => [c.id, c.name, c.enabled])).toEqual([
      ["claude", "Claude", true],
      ["gpt", "OpenAI", false],
      ["google", "Google", true],
      ["mail", "邮箱", true],
      ["auxiliary", "辅助规则", true],
      ["custom-1", "工作", true],
    ]);
    expect(draftKey({ ...snapshot, config_revision: 6 })).not.toBe(draft.key);
    expect(draftKey({ ...snapshot, active_profile: "p2" })).not.toBe(draft.key);
  });

  it.each([
    [snapshot, { kind: "DOMAIN-SUFFIX", value: "", target: "r2", category: "mail" }],
    [{ ...snapshot, system_proxy_route: "" }, { kind: "DOMAIN-SUFFIX", value: "", target: "r1", category: "mail" }],
    [{ ...snapshot, routes: [] }, { kind: "DOMAIN-SUFFIX", value: "", target: "REJECT", category: "mail" }],
  ])("a new rule in %#", (s, rule) => {
    expect(newRule(s, "mail")).toEqual(rule);
  });

  it.each([
    ["OpenAI", "claude", "已有同名分类。"],
    ["OpenAI", "gpt", ""],
    ["  ", "custom-1", "请填写分类名称。"],
    ["新名字", "custom-1", ""],
  ])("renaming to %j in %s", (name, id, error) => {
    expect(categoryNameError(routingDraft(snapshot), id, name)).toBe(error);
  });

  it("saves the port (7900 when unset), the rules, the categories and enabled", () => {
    const draft = routingDraft({ ...snapshot, smart_routing: {} });
    expect(saveRoutingPayload(draft)).toEqual({ port: 7900, rules: [], categories: draft.categories, enabled: true });
    expect(saveRoutingPayload(routingDraft(snapshot)).port).toBe(7910);
  });

  it("offers seven mail providers", () => {
    expect(PRESETS.mail).toHaveLength(7);
    expect(PRESETS.mail.map((p) => p.name)).toEqual(expect.arrayContaining(["Gmail", "Outlook / Microsoft 365", "iCloud 邮箱", "Yahoo 邮箱", "GMX", "Proton Mail"]));
  });
});
