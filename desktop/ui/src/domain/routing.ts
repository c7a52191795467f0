// Smart-routing drafts: edits collect here, per profile and settings version, until saved.
import { obj, objects, text, type Obj } from "./values";
import type { Snapshot } from "../bridge";

export const BUILTIN_CATEGORIES: ReadonlyArray<[string, string]> = [
  ["claude", "Claude"],
  ["gpt", "GPT"],
  ["google", "Google"],
  ["mail", "邮箱"],
  ["auxiliary", "辅助规则"],
];

export const RULE_KINDS: ReadonlyArray<[string, string]> = [
  ["DOMAIN-SUFFIX", "域名后缀"],
  ["DOMAIN", "精确域名"],
  ["DOMAIN-WILDCARD", "域名通配"],
  ["IP-CIDR", "IP 网段"],
];

export interface Preset {
  name: string;
  domains: string[];
}

export const PRESETS: Readonly<Record<string, Preset[]>> = {
  claude: [{ name: "Claude", domains: ["claude.ai", "claude.com", "anthropic.com", "claudeusercontent.com"] }],
  gpt: [{ name: "ChatGPT / OpenAI", domains: ["chatgpt.com", "openai.com", "oaistatic.com", "oaiusercontent.com"] }],
  google: [{ name: "Google / Gemini", domains: ["google.com", "googleapis.com", "gstatic.com", "gemini.google.com"] }],
  mail: [
    { name: "Gmail", domains: ["mail.google.com", "gmail.com"] },
    { name: "Outlook / Microsoft 365", domains: ["outlook.com", "office365.com", "outlook.office.com"] },
    { name: "iCloud 邮箱", domains: ["icloud.com", "me.com"] },
    { name: "Yahoo 邮箱", domains: ["mail.yahoo.com", "yahoo.com"] },
    { name: "GMX", domains: ["gmx.com", "gmx.net"] },
    { name: "Proton Mail", domains: ["proton.me", "protonmail.com"] },
    { name: "Zoho Mail", domains: ["zoho.com", "zohomail.com"] },
  ],
  auxiliary: [{ name: "GitHub", domains: ["github.com", "githubusercontent.com"] }],
};

export interface Category {
  id: string;
  name: string;
  enabled: boolean;
}

export interface RoutingDraft {
  key: string;
  port: unknown;
  rules: Obj[];
  categories: Category[];
  changed: Obj;
}

export function draftKey(snapshot: Snapshot): string {
  return `${text(snapshot.active_profile)}\n${String(snapshot.config_revision)}`;
}

export function routingDraft(snapshot: Snapshot): RoutingDraft {
  const sr = obj(snapshot.smart_routing);
  const stored = objects(sr.categories);
  const categories: Category[] = BUILTIN_CATEGORIES.map(([id, name]) => {
    const c = stored.find((x) => x.id === id);
    return { id, name: text(c?.name) || name, enabled: c?.enabled !== false };
  });
  for (const c of stored) {
    if (!BUILTIN_CATEGORIES.some(([id]) => id === c.id)) categories.push({ id: text(c.id), name: text(c.name), enabled: c.enabled !== false });
  }
  return { key: draftKey(snapshot), port: sr.port, rules: objects(sr.rules).map((r) => ({ ...r })), categories, changed: {} };
}

export function newRule(snapshot: Snapshot, category: string): Obj {
  const route = objects(snapshot.routes).find((r) => r.name === snapshot.system_proxy_route) ?? objects(snapshot.routes)[0];
  return { kind: "DOMAIN-SUFFIX", value: "", target: route ? text(route.name) : "REJECT", category };
}

export function categoryNameError(draft: RoutingDraft, id: string, name: string): string {
  const n = name.trim();
  if (!n) return "请填写分类名称。";
  return draft.categories.some((c) => c.id !== id && c.name === n) ? "已有同名分类。" : "";
}

export function saveRoutingPayload(draft: RoutingDraft): Obj {
  return {
    port: draft.port === undefined || draft.port === null || draft.port === "" ? 7900 : draft.port,
    rules: draft.rules ?? [],
    categories: draft.categories,
    ...draft.changed,
    enabled: true,
  };
}
