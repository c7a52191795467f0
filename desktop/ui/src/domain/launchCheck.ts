// The client launch check's automatic repairs: up to three rounds of the five one-click repairs
// the report names, each round followed by a fresh check, stopping as soon as the client is no
// longer blocked.
import { commonReplyOf, type ActionName, type ClientCheckReportDocument } from "../contract/actions";
import type { Obj } from "./values";
import { webrtcWords } from "./webrtcWords";

export interface RepairStep {
  action: ActionName;
  payload: Obj;
  note: string;
}

export const AUTO_REPAIRS = ["proxy", "select_route", "system_guard", "dns", "webrtc"] as const;

export function repairStep(word: string, route: string, platform: string): RepairStep | null {
  switch (word) {
    case "proxy":
      return { action: "system_proxy", payload: { enabled: true }, note: "开启系统代理" };
    case "select_route":
      return { action: "system_proxy_route", payload: { name: route }, note: "切换到所选链路" };
    case "system_guard":
      return { action: "prepare_guard_service", payload: { enable_after_update: true }, note: "恢复自动熔断" };
    case "dns":
      return { action: "fix_dns", payload: {}, note: "修复代理软件的 DNS 设置" };
    case "webrtc":
      return {
        action: "fix_webrtc",
        payload: {},
        note: webrtcWords(platform).repairNote,
      };
    default:
      return null;
  }
}

// The repairs a report offers: `repairs`, or `repair` alone when that list is absent.
export function reportRepairs(report: ClientCheckReportDocument): string[] {
  const words: unknown[] = Array.isArray(report.repairs) ? report.repairs : report.repair != null ? [report.repair] : [];
  return [...new Set(words.filter((w): w is string => typeof w === "string"))];
}

export function pendingRepairs(report: ClientCheckReportDocument, tried: ReadonlySet<string>): string[] {
  return reportRepairs(report).filter((w) => (AUTO_REPAIRS as readonly string[]).includes(w) && !tried.has(w));
}

export interface RepairDeps {
  route: string;
  // The build's platform, as the bridge names it.
  platform: string;
  // Runs one repair action; false when it failed (its error already collected by the caller).
  repair(step: RepairStep): Promise<unknown>;
  // Checks the client again; null when no report came back.
  recheck(): Promise<ClientCheckReportDocument | null>;
  progress(note: string): void;
}

export interface RepairOutcome {
  report: ClientCheckReportDocument | null;
  note: string;
  applied: string[];
  failed: string[];
}

export async function runRepairRounds(first: ClientCheckReportDocument, deps: RepairDeps): Promise<RepairOutcome> {
  const applied: string[] = [];
  const failed: string[] = [];
  const tried = new Set<string>();
  let report: ClientCheckReportDocument | null = first;
  const done = (note: string): RepairOutcome => ({ report, note, applied, failed });
  let rounds = 0;
  for (let round = 1; round <= 3; round++) {
    const words = pendingRepairs(report!, tried);
    if (words.length === 0) break;
    rounds++;
    let succeeded = 0;
    for (const word of words) {
      const step = repairStep(word, deps.route, deps.platform)!;
      tried.add(word);
      deps.progress(`正在${step.note}…`);
      const value = await deps.repair(step);
      if (value === false) {
        failed.push(word);
        continue;
      }
      const v = commonReplyOf(value);
      if (v.cancelled === true) return done(typeof v.detail === "string" && v.detail ? v.detail : "已取消修复。");
      if (v.elevation_required === true) return done("修复需要管理员授权。");
      applied.push(word);
      succeeded++;
    }
    if (succeeded === 0) return done("本轮修复未完成，请查看错误提示后重试。");
    report = await deps.recheck();
    if (!report) return done("未取得客户端检测结果，请重新检测。");
    if (report.status !== "blocked") return done("");
  }
  if (rounds === 0 || !report || report.status !== "blocked") return done("");
  return done(
    pendingRepairs(report, tried).length > 0
      ? "已完成三轮修复与复检。请查看本次复检发现的问题。"
      : "复检仍有未通过项，请查看检测结果中的处理说明。",
  );
}
