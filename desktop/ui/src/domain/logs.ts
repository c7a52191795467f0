// Log lines as the activity page shows them: grouped under the line that carries a time, newest
// group first, with a reason for failed connections.

const TIMED = /^(?:time=")?\d{4}-\d{2}-\d{2}[T ]\d{2}:\d{2}:\d{2}/;
const CORE_LINE = /^time="([^"]*)"\s+level=(\w+)\s+msg=(?:"((?:[^"\\]|\\.)*)"|(.*))$/;

export interface LogLine {
  raw: string;
  time: string;
  level: string;
  text: string;
  reason: string;
}

export interface LogGroup {
  head: LogLine;
  rest: LogLine[];
}

const REASONS: Array<[string[], string]> = [
  [["unreachable network", "network is unreachable"], "网络不可达"],
  [["i/o timeout", "timed out"], "连接超时"],
  [["connection refused", "actively refused"], "连接被拒绝"],
  [["no such host", "name resolution"], "域名解析失败"],
  [["authentication required"], "代理要求身份验证"],
];

export function connectionFailureReason(message: string): string {
  if (!/^\[(TCP|UDP)\]/.test(message)) return "";
  const at = message.indexOf("error:");
  if (at < 0) return "";
  const cause = message.slice(at + 6).toLowerCase();
  let reason = REASONS.find(([needles]) => needles.some((n) => cause.includes(n)))?.[1] ?? "连接失败";
  const target = /-->\s*(\S+)/.exec(message);
  if (target) reason += ` · ${target[1]}`;
  return reason;
}

export function parseLogLine(raw: string): LogLine {
  const core = CORE_LINE.exec(raw);
  if (core) {
    const message = core[3] !== undefined ? core[3].replace(/\\(.)/g, "$1") : core[4];
    return { raw, time: core[1], level: core[2].toLowerCase(), text: message, reason: connectionFailureReason(message) };
  }
  const app = /^(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}(?:,\d+)?)\s+(\w+)\s*(.*)$/.exec(raw);
  if (app) return { raw, time: app[1], level: app[2].toLowerCase(), text: app[3], reason: connectionFailureReason(app[3]) };
  return { raw, time: "", level: "", text: raw, reason: connectionFailureReason(raw) };
}

export function groupLogLines(lines: unknown[]): LogGroup[] {
  const groups: LogGroup[] = [];
  for (const item of lines) {
    const raw = typeof item === "string" ? item : JSON.stringify(item);
    const line = parseLogLine(raw);
    if (TIMED.test(raw) || groups.length === 0) groups.push({ head: line, rest: [] });
    else groups[groups.length - 1].rest.push(line);
  }
  return groups.reverse();
}

export type LevelFilter = "all" | "warning" | "error";

function levelRank(level: string): number {
  if (level.startsWith("err") || level === "fatal" || level === "critical") return 2;
  if (level.startsWith("warn")) return 1;
  return 0;
}

export function filterLogGroups(groups: LogGroup[], level: LevelFilter, search: string): LogGroup[] {
  const needle = search.trim().toLowerCase();
  const min = level === "error" ? 2 : level === "warning" ? 1 : 0;
  return groups.filter((g) => {
    if (levelRank(g.head.level) < min) return false;
    if (!needle) return true;
    return [g.head, ...g.rest].some((l) => `${l.time} ${l.reason} ${l.text}`.toLowerCase().includes(needle));
  });
}
