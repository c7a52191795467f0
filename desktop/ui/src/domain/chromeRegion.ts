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

// The checks page's words for the verdict.
export const REGION_LABELS: Readonly<Record<Exclude<RegionState, "">, string>> = {
  expired: "结果已过期",
  incomplete: "检测未完成",
  mismatch: "地区与出口不一致",
  pending: "下次启动时跟随出口",
  unconfigured: "尚未配置启动地区",
  following: "已按出口配置启动地区",
  match: "地区一致",
};

// What the Chrome region card says: the verdict, or why there is none yet.
export function regionLine(snapshot: Snapshot, state: RegionState, routeRuns: boolean): string {
  if (state) return REGION_LABELS[state];
  if (!routeRuns) return "未检测";
  if (snapshot.chrome_region !== null && typeof snapshot.chrome_region === "object") return "链路已变化，请重新检测。";
  return snapshot.chrome_region_auto === true ? "等待当前链路的检测结果。" : "未检测";
}

// The exit lookup's failure and the icon binding's, under the verdict.
export function regionErrors(record: unknown): string {
  const r = obj(record);
  return [text(obj(r.errors).exit), text(r.follow_error)].filter(Boolean).join("；");
}

export function regionHint(snapshot: Snapshot, routeRuns: boolean): string {
  if (!routeRuns) return "启动链路后可检测。";
  return snapshot.chrome_region_auto === true ? "链路启动或切换后自动检测，每 15 分钟复查。" : "通过链路固定端口查询出口 IP，并核对 Chrome 启动地区。";
}

// A country as the restart question names it: its Chinese name with the code in full-width
// parentheses, or the code alone when the browser has no name for it.
export function countryShown(code: string): string {
  let name: string | undefined;
  try {
    name = new Intl.DisplayNames(["zh-CN"], { type: "region" }).of(code);
  } catch {
    name = undefined;
  }
  return name && name !== code ? `${name}（${code}）` : code;
}

export function restartText(code: string): string {
  return `将关闭当前所有 Chrome 窗口，并按出口地区 ${countryShown(code)} 重新打开，原来的标签页会自动恢复。网页里尚未提交的内容可能丢失。`;
}

// The restart is offered for a result with an exit but no exit error, while the session runs
// in another country than the exit.
export function restartOffered(record: unknown, sessionCountry: string): boolean {
  const r = obj(record);
  const exit = text(r.exit_country);
  return !!text(r.ip) && !!exit && !truthy(obj(r.errors).exit) && !!sessionCountry && sessionCountry !== exit;
}
