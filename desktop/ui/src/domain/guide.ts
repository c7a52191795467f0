// The first-run guide's last step, "检测出口": done only once the route's exit is confirmed.
import type { ReputationDocument } from "../contract/actions";
import { obj, text, type Obj } from "./values";

export interface ExitStepInput {
  running: boolean;
  route: Obj | null; // the system-proxy route
  expected: string; // its expected exit
  health: Obj | null; // its health entry
  run: { pending: boolean; finished: boolean; exitIp: (Partial<ReputationDocument> & { error?: string }) | null; platform: Obj | null } | null;
  browserReport: Obj | null; // a finished browser report of the route
  wasRunningAtFirstReady: boolean;
}

export interface StepResult {
  done: boolean;
  detail: string;
}

export function exitCheckStep(input: ExitStepInput): StepResult {
  if (!input.running || !input.route) return { done: false, detail: "" };
  const { run, health } = input;
  if (run?.pending) return { done: false, detail: "正在检测…" };
  const mismatch = run?.exitIp ? run.exitIp.mismatch === true : health?.exit === "mismatch";
  if (mismatch) return { done: false, detail: "出口与预期不一致" };
  if (run?.finished) {
    const exit = run.exitIp;
    if (!exit || !text(exit.ip) || exit.error) return { done: false, detail: "未取得出口 IP" };
    if (!run.platform || run.platform.passed !== true) return { done: false, detail: "平台检测未通过" };
  }
  if (input.browserReport) {
    const ok = input.browserReport.verdict === "ok";
    return { done: ok, detail: text(input.browserReport.summary) };
  }
  if (run?.finished) return { done: false, detail: "浏览器检测未完成" };
  const h = obj(health);
  const ipMatches = !input.expected || h.exit === "match" || (text(h.ip) !== "" && text(h.ip) === input.expected);
  return { done: h.connection === "ok" && ipMatches && input.wasRunningAtFirstReady, detail: "" };
}
