// The exit security monitor's signals: what is known about one route's exit and this machine,
// in five layers, each with a level and, where it counts towards the risk, a weight.
import { systemGuard } from "../../domain/systemGuard";
import type { Snapshot } from "../../bridge";
import { REGION_WORDS, chromeRegionState } from "../../domain/chromeRegion";
import type { LeakSectionDocument } from "../../contract/backend";
import { reportSection } from "../../domain/protection";
import type { FingerprintResult, PlatformResult, ReputationResult } from "../../checks";
import type { LocalEnvironmentDocument, RegionOutcomeDocument } from "../../contract/actions";
import { platformResultWord } from "../../domain/platform";
import { obj, objects, text, type Obj } from "../../domain/values";

export type Level = "ok" | "warn" | "bad" | "unknown" | "info" | "idle" | "checking";

export const LEVEL_WORDS: Readonly<Record<Level, string>> = {
  ok: "正常",
  warn: "需留意",
  bad: "异常",
  unknown: "未能判定",
  info: "信息",
  idle: "未检测",
  checking: "检测中",
};

export function severity(level: Level): number {
  return { bad: 4, warn: 3, checking: 2, ok: 1 }[level as "bad"] ?? 0;
}

export interface Signal {
  key: string;
  layer: string;
  label: string;
  value: string;
  detail: string;
  level: Level;
  weight?: number;
}

export type CheckKind = "" | "ip" | "fingerprint" | "platform" | "browser" | "all";

export interface MonitorInput {
  snapshot: Snapshot;
  route: string;
  active: boolean;
  reputation: ReputationResult | null;
  fingerprint: FingerprintResult | null;
  platform: PlatformResult | null;
  browser: Obj | null;
  // The last combined checks' Chrome region step for this route.
  region?: RegionOutcomeDocument | null;
  checking: CheckKind;
  env: LocalEnvironmentDocument | null;
  pageTimeZone: string;
  pageLanguage: string;
  now: Date;
}

const EN_COUNTRIES = ["US", "GB", "CA", "AU", "NZ", "IE", "SG", "IN", "PH", "ZA"];
const ZH_COUNTRIES = ["CN", "HK", "TW", "MO", "SG"];

export function languageLevel(language: string, country: string): Level {
  const [lang, region] = language.split("-");
  const l = (lang ?? "").toLowerCase();
  if (region && region.toUpperCase() === country) return "ok";
  if (l === "en" && EN_COUNTRIES.includes(country)) return "ok";
  if (l === "zh" && ZH_COUNTRIES.includes(country)) return "ok";
  return "warn";
}

// Minutes east of UTC of a time zone at an instant; null for a zone this browser does not know.
export function zoneOffset(zone: string, at: Date): number | null {
  try {
    const parts = new Intl.DateTimeFormat("en-US", {
      timeZone: zone,
      hourCycle: "h23",
      year: "numeric",
      month: "2-digit",
      day: "2-digit",
      hour: "2-digit",
      minute: "2-digit",
    }).formatToParts(at);
    const get = (t: string) => Number(parts.find((p) => p.type === t)?.value);
    const local = Date.UTC(get("year"), get("month") - 1, get("day"), get("hour"), get("minute"));
    return Math.round((local - Math.floor(at.getTime() / 60000) * 60000) / 60000);
  } catch {
    return null;
  }
}

export function timezoneLevel(pageZone: string, exitZone: string, at: Date): Level {
  if (pageZone === exitZone) return "ok";
  const a = zoneOffset(pageZone, at);
  const b = zoneOffset(exitZone, at);
  return a !== null && b !== null && a === b ? "ok" : "warn";
}

export interface RiskSummary {
  value: number | null;
  counted: number;
  assessed: number;
  tone: Level;
}

export function riskSummary(signals: Signal[]): RiskSummary {
  const assessed = signals.filter((s) => s.level !== "info" && s.key !== "tcp_os" && s.key !== "ja4t");
  const counting = assessed.filter((s) => s.weight !== undefined && (s.level === "ok" || s.level === "warn" || s.level === "bad"));
  const sum = counting.reduce((acc, s) => acc + (s.weight ?? 0) * (s.level === "bad" ? 1 : s.level === "warn" ? 0.5 : 0), 0);
  const checking = signals.some((s) => s.level === "checking");
  const value = counting.length === 0 || checking ? null : Math.min(100, Math.round(sum));
  const tone: Level = value === null ? "idle" : value >= 50 ? "bad" : value >= 20 ? "warn" : "ok";
  return { value, counted: counting.length, assessed: assessed.length, tone };
}

export function issues(signals: Signal[]): Signal[] {
  const factor = (s: Signal) => (s.weight ?? 0) * (s.level === "bad" ? 1 : 0.5);
  return signals
    .filter((s) => s.key !== "tcp_os" && s.key !== "ja4t" && (s.level === "warn" || s.level === "bad"))
    .sort((a, b) => severity(b.level) - severity(a.level) || factor(b) - factor(a));
}

function pending(kind: CheckKind, checking: CheckKind): Level {
  return checking === kind || checking === "all" ? "checking" : "idle";
}

function empty(key: string, layer: string, label: string, level: Level, weight?: number): Signal {
  return { key, layer, label, value: "—", detail: "", level, weight };
}

function fingerprintItem(input: MonitorInput, key: string, layer: string, label: string, weight?: number): Signal {
  const fp = input.fingerprint;
  if (!fp) return empty(key, layer, label, pending("fingerprint", input.checking), weight);
  if (fp.error) return { key, layer, label, value: "未完成", detail: text(fp.error), level: "unknown", weight };
  const item = (fp.items ?? []).find((i) => i.key === key);
  if (!item) return { key, layer, label, value: "—", detail: "", level: "unknown", weight };
  const verdict = text(item.verdict);
  const level: Level = ["info", "ok", "warn", "bad", "unknown"].includes(verdict) ? (verdict as Level) : "unknown";
  return { key, layer, label, value: item.value || "—", detail: item.detail ?? "", level, weight };
}

const BROWSER_LEVELS: Record<string, [Level, string]> = {
  ok: ["ok", "未泄漏"],
  leak: ["bad", "检测到泄漏"],
  warn: ["warn", "需留意"],
  timeout: ["unknown", "未能判定"],
  skipped: ["unknown", "未能判定"],
  unknown: ["unknown", "未能判定"],
};

// The report calls a leak a risk when the real network is not known (its summary says so).
function leakWord(report: Obj): string {
  return text(report.summary).includes("泄漏风险") ? "泄漏风险" : "检测到泄漏";
}

function browserSection(input: MonitorInput, key: LeakSectionDocument["key"], label: string, weight: number): Signal {
  const report = input.browser;
  if (!report) return empty(key, "应用层", label, pending("browser", input.checking), weight);
  const section = reportSection(report, key);
  const [level, found] = BROWSER_LEVELS[text(section.verdict)] ?? ["unknown", "未能判定"];
  const word = text(section.verdict) === "leak" ? leakWord(report) : found;
  const value = level === "ok" && section.attribution_only === true ? "归属符合预期" : word;
  return { key, layer: "应用层", label, value, detail: text(section.summary), level, weight };
}

export function buildSignals(input: MonitorInput): Signal[] {
  const s = input.snapshot;
  const env = input.env;
  const out: Signal[] = [];
  const hw = "硬件层";
  if (env) {
    const virtual = env.virtual !== "" && !env.virtual_display;
    out.push({ key: "machine", layer: hw, label: "设备型号", value: [env.maker, env.model].filter(Boolean).join(" ") || "—", detail: env.virtual, level: virtual ? "bad" : "ok", weight: 20 });
    out.push({ key: "cpu", layer: hw, label: "处理器", value: cpuName(env.cpu), detail: [env.threads ? `${env.threads} 线程` : "", env.arch].filter(Boolean).join(" · "), level: "info" });
    out.push({ key: "gpu", layer: hw, label: "显卡", value: gpuName(env), detail: "", level: env.virtual_display ? "warn" : "ok", weight: 12 });
    out.push({ key: "memory", layer: hw, label: "内存", value: typeof env.memory_bytes === "number" ? `${Math.round(env.memory_bytes / 1024 ** 3)} GB` : "—", detail: "", level: "info" });
    out.push({ key: "os", layer: "系统层", label: "操作系统", value: [env.os, env.os_version, env.os_build].filter(Boolean).join(" "), detail: env.arch, level: env.remote_session ? "warn" : "ok", weight: 10 });
  } else {
    out.push(empty("machine", hw, "设备型号", "idle", 20), empty("cpu", hw, "处理器", "info"), empty("gpu", hw, "显卡", "idle", 12), empty("memory", hw, "内存", "info"), empty("os", "系统层", "操作系统", "idle", 10));
  }
  // The time zone and the country are the fingerprint report's own members.
  const exitZone = text(input.fingerprint?.timezone).split(" (")[0];
  out.push(
    input.fingerprint && exitZone
      ? { key: "timezone", layer: "系统层", label: "时区", value: `${input.pageTimeZone} / ${exitZone}`, detail: "", level: timezoneLevel(input.pageTimeZone, exitZone, input.now), weight: 15 }
      : empty("timezone", "系统层", "时区", pending("fingerprint", input.checking), 15),
  );
  const country = /\(([A-Z]{2})\)\s*$/.exec(text(input.fingerprint?.country))?.[1] ?? "";
  out.push(
    input.fingerprint && country
      ? { key: "language", layer: "系统层", label: "浏览器语言", value: `${input.pageLanguage} / ${country}`, detail: "", level: languageLevel(input.pageLanguage, country), weight: 8 }
      : empty("language", "系统层", "浏览器语言", pending("fingerprint", input.checking), 8),
  );
  const guard = systemGuard(s);
  const guardBroken = guard.active === true && truthyText(guard.wfp_error);
  out.push({ key: "fuse", layer: "系统层", label: "自动熔断", value: guardBroken ? "保护异常" : guard.active === true ? "已开启" : "未开启", detail: text(guard.wfp_error), level: guard.active === true && !guardBroken ? "ok" : "warn", weight: 10 });
  out.push(platformSignal(input));
  out.push(browserSection(input, "ip", "浏览器出口", 30), browserSection(input, "webrtc", "WebRTC", 25), browserSection(input, "dns", "DNS", 20), browserSection(input, "ipv6", "IPv6", 20));
  const region = regionSignal(input);
  if (region) out.push(region);
  out.push(linkHealth(input));
  out.push(fingerprintItem(input, "tcp_os", "传输层", "TCP 系统指纹"), fingerprintItem(input, "link", "传输层", "链路类型", 6));
  const tcp = input.fingerprint?.tcp;
  out.push({ key: "ja4t", layer: "传输层", label: "TCP 特征 JA4T", value: tcp?.ja4t || "—", detail: tcp?.distance ? `距离 ${tcp.distance}` : "", level: "info" });
  out.push(exitSignal(input));
  out.push(fingerprintItem(input, "purity", "网络层", "IP 纯净度", 20));
  out.push(natureSignal(input));
  out.push(fingerprintItem(input, "blacklist", "网络层", "黑名单", 20));
  const fpExit = (input.fingerprint?.items ?? []).find((i) => i.key === "exit_ip");
  if (fpExit && fpExit.verdict !== "ok") out.push(fingerprintItem(input, "exit_ip", "网络层", "检测页出口", 30));
  return out.map((sig) => (sig.key === "exit_ip" ? { ...sig, key: "fp_exit" } : sig));
}

function truthyText(v: unknown): boolean {
  return typeof v === "string" && v !== "";
}

export function cpuName(name: string): string {
  return name
    .replace(/\((R|TM)\)|®|™/gi, "")
    .replace(/\b\d+(st|nd|rd|th) Gen\b/gi, "")
    .replace(/\bCPU\b/g, "")
    .replace(/@\s*[\d.]+\s*GHz/i, "")
    .replace(/\b\d+-Core Processor\b/i, "")
    .replace(/\s+/g, " ")
    .trim() || "—";
}

function gpuName(env: LocalEnvironmentDocument): string {
  const adapters = env.displays;
  if (env.virtual_display) return adapters.join("、") || "—";
  return adapters.find((a) => !/basic|virtual|parsec/i.test(a)) ?? "—";
}

const REGION_LEVELS: Record<string, Level> = {
  match: "ok",
  following: "ok",
  mismatch: "bad",
  pending: "warn",
  expired: "unknown",
  unconfigured: "unknown",
  incomplete: "unknown",
};

// Present only when the route has a Chrome region record, or the combined checks skipped or
// failed their region step.
function regionSignal(input: MonitorInput): Signal | null {
  const base = { key: "region", layer: "应用层", label: "Chrome 地区", weight: 8 };
  const step = input.region;
  if (step && "skipped" in step) return { ...base, value: "已跳过", detail: text(step.skipped), level: "unknown" };
  if (step && "error" in step) return { ...base, value: "未完成", detail: text(step.error), level: "warn" };
  const state = chromeRegionState(input.snapshot, input.route, input.now.getTime() / 1000);
  if (!state) return null;
  const record = obj(input.snapshot.chrome_region);
  const failed = state === "incomplete" && Object.entries(obj(record.errors)).some(([k, v]) => k !== "chrome" && !!v);
  return {
    key: "region",
    layer: "应用层",
    label: "Chrome 地区",
    value: failed ? "未完成" : REGION_WORDS[state],
    detail: text(record.exit_country),
    level: failed ? "warn" : REGION_LEVELS[state],
    weight: 8,
  };
}

function platformSignal(input: MonitorInput): Signal {
  const p = input.platform;
  const base = { key: "platform", layer: "应用层", label: "接口连通性", weight: 10 };
  if (!p) return { ...base, value: "—", detail: "", level: pending("platform", input.checking) };
  if (p.error) return { ...base, value: "未完成", detail: text(p.error), level: "warn" };
  const targets = objects(p.targets);
  const good = (t: { result?: string }) => t.result === "reachable" || t.result === "authentication_required";
  if (p.passed === true) return { ...base, value: targets.length ? `${targets.length}/${targets.length} 可达` : "通过", detail: "", level: "ok" };
  const failing = targets.filter((t) => !good(t)).map((t) => `${text(t.name)} ${platformResultWord(text(t.result))}`);
  return { ...base, value: `${targets.length - failing.length}/${targets.length} 可达`, detail: failing.join("；"), level: "bad" };
}

function linkHealth(input: MonitorInput): Signal {
  const base = { key: "link_health", layer: "传输层", label: "链路连通", weight: 10 };
  const h = obj(obj(input.snapshot.health)[input.route]);
  if (!input.active || h.connection === undefined) return { ...base, value: "—", detail: "", level: "idle" };
  if (h.connection === "ok") return { ...base, value: typeof h.latency === "number" ? `${h.latency} ms` : "可达", detail: "", level: "ok" };
  return { ...base, value: "不可达", detail: text(h.detail), level: "bad" };
}

function exitSignal(input: MonitorInput): Signal {
  const base = { key: "exit", layer: "网络层", label: "出口 IP", weight: 40 };
  const s = input.snapshot;
  const h = obj(obj(s.health)[input.route]);
  const rep = input.reputation;
  const ip = text(rep?.ip) || text(h.ip);
  const expected = text(rep?.expected) || text(h.expected);
  let exit: Signal;
  if (rep?.error) exit = { ...base, value: "未完成", detail: text(rep.error), level: "warn" };
  else if (rep ? rep.mismatch === true : h.exit === "mismatch")
    exit = { ...base, value: ip || "—", detail: `与链路预期出口 ${expected} 不一致`, level: "bad" };
  else if (ip && expected) exit = { ...base, value: ip, detail: "", level: rep || ip === expected ? "ok" : "unknown" };
  else if (ip) exit = { ...base, value: ip, detail: "链路没有设置预期出口", level: "unknown" };
  else exit = { ...base, value: "—", detail: "", level: pending("ip", input.checking) };

  let guard: Signal;
  const state = text(obj(s.exit_guard_states)[input.route]);
  if (s.exit_guard_enabled === false) guard = { ...base, value: "已关闭", detail: "", level: "unknown" };
  else if (state === "出口正常") guard = { ...base, value: "出口正常", detail: "", level: "ok" };
  else if (state === "等待核验") guard = { ...base, value: "等待核验", detail: "", level: "warn" };
  else if (state) guard = { ...base, value: state.replace(/^报警：/, ""), detail: "", level: "bad" };
  else guard = { ...base, value: "—", detail: "", level: "idle" };
  const guardWins = (guard.level === "warn" || guard.level === "bad") && severity(guard.level) >= severity(exit.level);
  if (!guardWins) return exit;
  return { ...guard, detail: [guard.detail, ip ? `检测到 ${ip}` : ""].filter(Boolean).join(" ") };
}

function natureSignal(input: MonitorInput): Signal {
  const nature = fingerprintItem(input, "nature", "网络层", "IP 性质", 15);
  const usage = (input.fingerprint?.items ?? []).find((i) => i.key === "usage");
  const level = usage?.verdict as Level;
  if (usage && (level === "ok" || level === "warn" || level === "bad") && severity(level) > severity(nature.level)) {
    return { ...nature, level, value: `${nature.value} · 用途 ${usage.value}` };
  }
  return nature;
}
