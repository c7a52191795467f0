// Node lists as the proxy page shows them: usable nodes, the current source, latencies.
import { obj, objects, text, type Obj } from "./values";
import type { Snapshot } from "../bridge";
import type { NodeDocument } from "../contract/backend";

export const LOCAL_SOURCE = "";

export function nodesOf(snapshot: Snapshot): NodeDocument[] {
  return objects(snapshot.nodes);
}

function stabilityChanged(snapshot: Snapshot, node: NodeDocument): boolean {
  const results = obj(obj(snapshot.exit_stability).results);
  return obj(results[text(node.name)]).status === "changed" || node.excluded === "changed";
}

// Nodes that may be used: not excluded and not changed in a stability run.
export function usableNodes(snapshot: Snapshot): NodeDocument[] {
  return nodesOf(snapshot).filter((n) => !n.excluded && !stabilityChanged(snapshot, n));
}

export function defaultSource(snapshot: Snapshot): string {
  const first = objects(snapshot.subscriptions)[0];
  return first ? text(first.id) : LOCAL_SOURCE;
}

// The source the user picked while it still exists, else the default one.
export function chosenSource(snapshot: Snapshot, chosen: string | null): string {
  if (chosen === null) return defaultSource(snapshot);
  const known = chosen === LOCAL_SOURCE ? nodesOf(snapshot).some((n) => !text(n.subscription)) : objects(snapshot.subscriptions).some((s) => text(s.id) === chosen);
  return known ? chosen : defaultSource(snapshot);
}

export function sourceNodes(snapshot: Snapshot, source: string): NodeDocument[] {
  return nodesOf(snapshot).filter((n) => text(n.subscription) === source && n.retained !== true);
}

// What "全部测速" tests: every node of the source that is neither retained nor excluded as free,
// whatever the search and filters hide.
export function testAllNames(snapshot: Snapshot, source: string): string[] {
  return sourceNodes(snapshot, source)
    .filter((n) => n.excluded !== "free")
    .map((n) => text(n.name));
}

export function nodeLatency(snapshot: Snapshot, node: Obj): number | null {
  const result = obj(obj(obj(snapshot.node_tests).results)[text(node.name)]);
  if (result.connection === "ok" && typeof result.latency === "number") return result.latency;
  if (result.connection !== undefined) return null;
  return typeof node.measured_latency === "number" ? node.measured_latency : null;
}

export function nodeFailed(snapshot: Snapshot, node: Obj): boolean {
  const result = obj(obj(obj(snapshot.node_tests).results)[text(node.name)]);
  return result.connection !== undefined && result.connection !== "ok";
}

const collator = new Intl.Collator("zh-CN");

export function sortNodes(snapshot: Snapshot, nodes: Obj[], by: "latency" | "name"): Obj[] {
  const byName = (a: Obj, b: Obj) => collator.compare(text(a.display_name) || text(a.name), text(b.display_name) || text(b.name));
  if (by === "name") return [...nodes].sort(byName);
  return [...nodes].sort((a, b) => {
    const la = nodeLatency(snapshot, a);
    const lb = nodeLatency(snapshot, b);
    if (la === null && lb === null) return byName(a, b);
    if (la === null) return 1;
    if (lb === null) return -1;
    return la - lb || byName(a, b);
  });
}
