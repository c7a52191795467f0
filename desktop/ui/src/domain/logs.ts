// Log lines as the activity page shows them: grouped under the line that carries a time, newest
// group first, with a reason for failed connections.

// A line as the back end's log query sends it: the entry's time on its first line only.
export interface LogLine {
  time: string;
  level: string;
  text: string;
}

// A line as the page shows it.
export interface ShownLine extends LogLine {
  reason: string;
}

export interface LogGroup {
  head: ShownLine;
  rest: ShownLine[];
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

function field(item: Record<string, unknown>, key: string): string {
  return typeof item[key] === "string" ? (item[key] as string) : "";
}

// Members that are missing or not texts read as empty; an item that is no object carries nothing.
export function readLogLine(item: unknown): ShownLine {
  const line = item !== null && typeof item === "object" && !Array.isArray(item) ? (item as Record<string, unknown>) : {};
  const text = field(line, "text");
  return { time: field(line, "time"), level: field(line, "level"), text, reason: connectionFailureReason(text) };
}

export function groupLogLines(lines: unknown[]): LogGroup[] {
  const groups: LogGroup[] = [];
  for (const item of lines) {
    const line = readLogLine(item);
    if (line.time !== "" || groups.length === 0) groups.push({ head: line, rest: [] });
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
