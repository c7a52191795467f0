// The domains the routing path check asks about: the built-in sites first, then the smart-routing
// domain rules, normalised, without duplicates, at most 24.
import { obj, objects, text } from "./values";

export const PROBE_SITES = [
  "claude.ai",
  "api.anthropic.com",
  "chatgpt.com",
  "www.cloudflare.com",
  "github.com",
  "www.google.com",
  "www.youtube.com",
  "www.baidu.com",
];

export function normaliseDomain(value: string): string {
  let v = value.trim().toLowerCase();
  v = v.replace(/^[a-z][a-z0-9+.-]*:\/\//, "");
  v = v.split(/[/?#]/)[0];
  v = v.replace(/:\d*$/, "");
  return v.replace(/^\.+|\.+$/g, "");
}

export function routeProbeDomains(smartRouting: unknown): string[] {
  const out: string[] = [];
  const add = (d: string) => {
    if (d && !out.includes(d) && out.length < 24) out.push(d);
  };
  PROBE_SITES.forEach(add);
  for (const rule of objects(obj(smartRouting).rules)) {
    const kind = text(rule.kind).toUpperCase();
    if (kind === "DOMAIN" || kind === "DOMAIN-SUFFIX") add(normaliseDomain(text(rule.value)));
  }
  return out;
}
