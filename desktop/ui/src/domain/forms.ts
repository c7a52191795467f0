// Rules of the page's editors that do not depend on how the forms look.
import { obj, objects, text, type Obj } from "./values";
import type { Snapshot } from "../bridge";

// A copy's name: name + " 副本", else " 副本 2", " 副本 3", ... (the first unused).
export function copyName(name: string, taken: Iterable<string>): string {
  const used = new Set(taken);
  const first = `${name} 副本`;
  if (!used.has(first)) return first;
  for (let i = 2; ; i++) if (!used.has(`${first} ${i}`)) return `${first} ${i}`;
}

// The first of 7901..7999 that no other route and not the smart-routing entry uses.
export function defaultRoutePort(snapshot: Snapshot, except = ""): number | "" {
  const used = new Set<number>();
  for (const r of objects(snapshot.routes)) if (r.name !== except) used.add(Number(r.port));
  used.add(Number(obj(snapshot.smart_routing).port ?? 7900));
  for (let p = 7901; p <= 7999; p++) if (!used.has(p)) return p;
  return "";
}

export interface Hop {
  node: string; // a node name, or "" for a pool hop
  pool: string; // a resource group id or role group, or ""
}

export interface RouteDraft {
  name: string;
  port: string;
  expected: string;
  exit_only: boolean;
  hops: Hop[];
}

// A pool's members: the nodes of a resource group, or of a role group ("role:exit").
export function poolNodes(snapshot: Snapshot, pool: string): Obj[] {
  const nodes = objects(snapshot.nodes).filter((n) => !n.excluded);
  if (pool.startsWith("role:")) {
    const role = pool.slice(5);
    return nodes.filter((n) => Array.isArray(n.roles) && n.roles.includes(role));
  }
  return nodes.filter((n) => text(n.group_id) === pool);
}

export function routeRefusal(snapshot: Snapshot, draft: RouteDraft): string {
  const hops = draft.hops.filter((h) => h.node || h.pool);
  const names = hops.filter((h) => h.node).map((h) => h.node);
  if (new Set(names).size !== names.length) return "同一个节点不能重复出现在链路中。";
  const known = new Map(objects(snapshot.nodes).map((n) => [text(n.name), n]));
  if (names.some((n) => !known.has(n) || known.get(n)!.excluded)) return "链路中有已筛除或已移除的节点，请重新选择。";
  if (hops.some((h) => h.pool && poolNodes(snapshot, h.pool).length === 0)) return "可变跳所选的分组里还没有节点，请先在「代理」中添加。";
  const lastIsPool = hops.length > 0 && hops[hops.length - 1].pool !== "";
  if (draft.exit_only && (!draft.expected.trim() || lastIsPool)) return "开启「全部走出口」需要填写预期公网 IP。";
  return "";
}

export function routePayload(snapshot: Snapshot, draft: RouteDraft, original: string): Obj {
  const hops = draft.hops.filter((h) => h.node || h.pool);
  const anyPool = hops.some((h) => h.pool);
  const lastIsPool = hops.length > 0 && hops[hops.length - 1].pool !== "";
  const port = Number(draft.port);
  const payload: Obj = {
    name: draft.name.trim(),
    port: Number.isInteger(port) && draft.port.trim() !== "" ? port : draft.port,
    expected: lastIsPool ? "" : draft.expected.trim(),
    // A pool hop is written with its preferred node; the route picker may replace it at run time.
    chain: hops.map((h) => h.node || text(poolNodes(snapshot, h.pool)[0]?.name)),
    pools: anyPool ? hops.map((h) => h.pool) : [],
    mode: "自定义链路",
    exit_only: draft.exit_only,
  };
  if (original) payload.original = original;
  return payload;
}

// Characters as the application counts them: code points, not UTF-16 units.
export function charCount(value: string): number {
  return [...value].length;
}
