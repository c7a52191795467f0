// The state of a route's Chrome region record, as the checks page and the monitor show it.
import { obj, text, truthy } from "./values";
import type { Snapshot } from "../bridge";

export type RegionState = "" | "expired" | "incomplete" | "match" | "pending" | "following" | "mismatch" | "unconfigured";

export function chromeRegionState(snapshot: Snapshot, route: string, nowSeconds: number): RegionState {
  const record = snapshot.chrome_region;
  if (snapshot.running !== true || typeof record !== "object" || record === null) return "";
  const r = obj(record);
  if (r.route !== route || r.generation !== snapshot.route_generation) return "";
  if (typeof r.expires_at === "number" && r.expires_at <= nowSeconds) return "expired";
  // A failed variations lookup (errors.chrome) leaves the exit side usable.
  const errorOther = Object.entries(obj(r.errors)).some(([k, v]) => k !== "chrome" && truthy(v));
  if (!text(r.ip) || !text(r.exit_country) || errorOther) return "incomplete";
  const exit = text(r.exit_country);
  const session = text(snapshot.chrome_session_country);
  if (session && session === exit) return "match";
  if (text(r.launch_country) === exit) return session ? "pending" : "following";
  return session ? "mismatch" : "unconfigured";
}

export const REGION_WORDS: Readonly<Record<Exclude<RegionState, "">, string>> = {
  match: "一致",
  following: "已跟随出口",
  mismatch: "不一致",
  pending: "待重启 Chrome",
  expired: "已过期",
  unconfigured: "未配置",
  incomplete: "未完成",
};
