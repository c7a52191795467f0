// The route rules every screen shares: which routes run, which one the system proxy uses, and
// which exit a route is expected to leave through.
import { obj, objects, text, type Obj } from "./values";
import type { Snapshot } from "../bridge";
import type { RouteDocument } from "../contract/backend";

export const CUSTOM_CHAIN = "自定义链路";
export const FRONT_VPN = "前置+VPN";

export function routesOf(snapshot: Snapshot): RouteDocument[] {
  return objects(snapshot.routes);
}

// The route named by system_proxy_route, else the first route.
export function systemProxyRoute(snapshot: Snapshot): RouteDocument | null {
  const routes = routesOf(snapshot);
  const name = text(snapshot.system_proxy_route);
  return routes.find((r) => r.name === name && name !== "") ?? routes[0] ?? null;
}

// Every route runs unless single_route is set without capture or smart routing.
export function everyRouteRuns(snapshot: Snapshot): boolean {
  if (snapshot.single_route !== true) return true;
  return snapshot.capture === true || obj(snapshot.smart_routing).enabled === true;
}

export function routeRuns(snapshot: Snapshot, name: string): boolean {
  if (snapshot.running !== true) return false;
  return everyRouteRuns(snapshot) || systemProxyRoute(snapshot)?.name === name;
}

// A route is active while it runs and traffic reaches it: through the system proxy or capture.
export function routeActive(snapshot: Snapshot, name: string): boolean {
  const reached = truthyText(snapshot.system_proxy) || snapshot.capture_active === true;
  return reached && routeRuns(snapshot, name);
}

// Routes are active while the core runs and traffic reaches it.
export function routesActive(snapshot: Snapshot): boolean {
  return snapshot.running === true && (truthyText(snapshot.system_proxy) || snapshot.capture_active === true);
}

function truthyText(value: unknown): boolean {
  return typeof value === "string" && value !== "";
}

function chainOf(route: Obj): unknown[] {
  return Array.isArray(route.chain) ? route.chain : [];
}

// The route's expected exit: its own, else its exit node's; none for a front+VPN route and for a
// custom chain that ends in a pool.
export function expectedExit(route: Obj, nodes: Obj[]): string {
  if (route.mode === FRONT_VPN) return "";
  if (route.mode === CUSTOM_CHAIN) {
    // pools names, per chain position, the resource group that may stand there.
    const last = chainOf(route).length - 1;
    const pool = Array.isArray(route.pools) ? route.pools[last] : undefined;
    if (last >= 0 && typeof pool === "string" && pool !== "") return "";
  }
  const own = text(route.expected).trim();
  if (own) return own;
  const exitName = route.mode === CUSTOM_CHAIN ? chainOf(route).at(-1) : route.exit;
  const node = nodes.find((n) => n.name === exitName);
  return node ? text(node.expected).trim() : "";
}

export interface HealthLabel {
  text: string;
  tone: "ok" | "bad" | "neutral";
}

export function routeHealthLabel(snapshot: Snapshot, name: string): HealthLabel {
  let label: HealthLabel;
  if (!routeActive(snapshot, name)) label = { text: "未启动", tone: "neutral" };
  else {
    const health = obj(snapshot.health)[name];
    if (health === undefined) label = { text: "等待检测", tone: "neutral" };
    else {
      const h = obj(health);
      if (h.exit === "mismatch") label = { text: "出口不匹配", tone: "bad" };
      else if (h.connection === "ok") label = { text: "正常", tone: "ok" };
      else label = { text: "检测失败", tone: "bad" };
    }
  }
  if (snapshot.exit_guard_enabled !== false) {
    const state = text(obj(snapshot.exit_guard_states)[name]);
    if (state && state !== "出口正常") {
      const shown = state.replace(/^报警：/, "");
      label = { text: shown, tone: shown === "等待核验" ? "neutral" : "bad" };
    }
  }
  return label;
}
