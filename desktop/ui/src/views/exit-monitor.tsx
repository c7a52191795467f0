// The exit security monitor card, loaded as a part of its own on first opening.
import type { Snapshot } from "../bridge";
import { useEffect, useState } from "react";
import { newerBrowserReport } from "../domain/protection";
import { pageBusy } from "../controller";
import { expectedExit, routeActive, routesOf, systemProxyRoute } from "../domain/routes";
import { formatTime, obj, objects, text } from "../domain/values";
import type { LocalEnvironmentDocument } from "../contract/actions";
import { useVisiblePoll } from "../hooks";
import { useChecks, useChecksModel, usePage } from "../store";
import { direct } from "./common";
import { useRepairs } from "./repairs";
import { LEVEL_WORDS, buildSignals, issues, riskSummary, severity, type CheckKind, type Level } from "./monitor/signals";

const BROWSER_RECHECK: [Exclude<CheckKind, "">, string] = ["browser", "复测浏览器"];
const FINGERPRINT_RECHECK: [Exclude<CheckKind, "">, string] = ["fingerprint", "复测出口指纹"];
const RECHECKS: Record<string, [Exclude<CheckKind, "">, string]> = {
  ip: BROWSER_RECHECK,
  webrtc: BROWSER_RECHECK,
  dns: BROWSER_RECHECK,
  ipv6: BROWSER_RECHECK,
  tcp_os: FINGERPRINT_RECHECK,
  link: FINGERPRINT_RECHECK,
  ja4t: FINGERPRINT_RECHECK,
  purity: FINGERPRINT_RECHECK,
  nature: FINGERPRINT_RECHECK,
  blacklist: FINGERPRINT_RECHECK,
  fp_exit: FINGERPRINT_RECHECK,
  timezone: FINGERPRINT_RECHECK,
  language: FINGERPRINT_RECHECK,
  platform: ["platform", "复测接口"],
};

// local_environment is read once per page load; a failed read is tried again on the next showing.
let environment: LocalEnvironmentDocument | null = null;
let environmentRequest: Promise<void> | null = null;

function useEnvironment(): LocalEnvironmentDocument | null {
  const [env, setEnv] = useState(environment);
  useEffect(() => {
    if (environment) return;
    environmentRequest ??= direct("local_environment").then((r) => {
      if (r.ok) environment = r.value;
      environmentRequest = null;
    });
    void environmentRequest.then(() => setEnv(environment));
  }, []);
  return env;
}

// The exit summary's word: the guard's state, else whether there is an expected exit to wait for.
export function exitSummaryWord(snapshot: Snapshot, route: string, active: boolean): string {
  if (!active) return "未运行";
  if (snapshot.exit_guard_enabled === false) return "核验关闭";
  const state = text(obj(snapshot.exit_guard_states)[route]);
  if (state === "出口正常") return "已核验";
  if (state) return state.replace(/^报警：/, "").replace(/^出口/, "");
  const r = routesOf(snapshot).find((x) => x.name === route);
  return r && expectedExit(r, objects(snapshot.nodes)) ? "等待核验" : "未设预期 IP";
}

function timeOf(v: { checked_at?: unknown } | null | undefined): number {
  const t = v?.checked_at;
  return typeof t === "number" && Number.isFinite(t) ? t : 0;
}

export default function ExitMonitor() {
  const state = usePage();
  const { snapshot } = state;
  const checks = useChecks();
  const model = useChecksModel();
  const env = useEnvironment();
  const [now, setNow] = useState(() => new Date());
  useVisiblePoll(async () => setNow(new Date()), 60000, true, "clock");
  const [open, setOpen] = useState<number | null>(null);
  // The card's own choice of route only changes what it shows, never the system proxy.
  const [picked, setPicked] = useState("");
  const routes = routesOf(snapshot);
  const current = text(systemProxyRoute(snapshot)?.name);
  const route = routes.some((r) => r.name === picked) ? picked : current;
  const active = routeActive(snapshot, route);
  const results = snapshot.running === true ? model.resultsFor(route) : {};
  const running: CheckKind = checks.runningRoute === route ? (checks.running as CheckKind) : "";
  const browser = newerBrowserReport(results.browser, snapshot.browser_report, route);
  const { offers, notes, repair } = useRepairs(browser, route);
  const signals = buildSignals({
    snapshot,
    route,
    active,
    reputation: results.reputation ?? null,
    fingerprint: results.fingerprint ?? null,
    platform: results.platform ?? null,
    browser,
    region: results.region ?? null,
    checking: running,
    env,
    pageTimeZone: Intl.DateTimeFormat().resolvedOptions().timeZone,
    pageLanguage: navigator.languages?.[0] ?? navigator.language,
    now,
  });
  const risk = riskSummary(signals);
  const list = issues(signals);
  const cardLevel = signals.reduce<Level>((worst, s) => (severity(s.level) > severity(worst) ? s.level : worst), "idle");
  const purity = results.fingerprint?.purity;
  const score = typeof purity?.score === "number" ? purity.score : null;
  const exitSummary = exitSummaryWord(snapshot, route, active);
  const checkedAt = obj(snapshot.exit_guard_checked_at)[route];
  const health = obj(obj(snapshot.health)[route]);
  const lastCheck = Math.max(timeOf(browser), results.reputation ? timeOf(results.reputation) : timeOf(health), timeOf(results.fingerprint), results.allFinished ? (results.finishedAt ?? 0) : 0);
  const issue = open !== null ? list[open % list.length] : null;
  const disabled = !active || pageBusy(state) || running !== "" || checks.running !== "";
  const reportDone = browser?.status === "done" || Array.isArray(browser?.sections);
  const issueRepair = issue ? offers.find((o) => o.action === (issue.key === "dns" ? "fix_dns" : issue.key === "webrtc" ? "fix_webrtc" : "")) : undefined;
  return (
    <section className={`card monitor level-${cardLevel}`} aria-label="出口安全监控">
      <h2>出口安全监控</h2>
      <label className="field">
        <span>查看链路核验</span>
        <select value={route} disabled={checks.running !== ""} onChange={(e) => (setPicked(e.target.value), setOpen(null))}>
          {routes.map((r) => (
            <option key={text(r.name)} value={text(r.name)}>
              {text(r.name)} · {String(r.port ?? "")}
              {r.name === current ? "（当前）" : ""}
            </option>
          ))}
        </select>
      </label>
      <div className="summary-row">
        <div>
          <div className="muted">出口</div>
          <div>{exitSummary}</div>
          {typeof checkedAt === "number" ? <div className="muted">{formatTime(checkedAt)}</div> : null}
        </div>
        <div>
          <div className="muted">环境风险</div>
          <div className={`tone-${risk.tone}`}>{risk.value === null ? "—" : `${risk.value}/100`}</div>
          <div className="muted">
            {risk.counted}/{risk.assessed} 项
          </div>
        </div>
        <div>
          <div className="muted">IP 风险</div>
          <div className={score === null ? "" : `tone-${score <= 25 ? "ok" : score <= 50 ? "warn" : "bad"}`}>
            {score !== null ? `${score}/100` : running === "fingerprint" || running === "all" ? "检测中" : results.fingerprint?.error ? "未完成" : "未检测"}
          </div>
        </div>
      </div>
      {list.length ? (
        <p>
          {list.length} 项需关注
          {list.slice(0, 2).map((s, i) => (
            <button key={s.key} type="button" className="link" onClick={() => setOpen(i)}>
              {s.label}
            </button>
          ))}
          {list.length > 2 ? <span className="muted">另有 {list.length - 2} 项</span> : null}
        </p>
      ) : null}
      {issue ? (
        <div className="issue">
          <strong>{issue.label}</strong>：{issue.value} <span className="muted">{issue.detail}</span>
          <button type="button" className="link" onClick={() => setOpen(((open ?? 0) + 1) % list.length)}>
            下一项 {((open ?? 0) % list.length) + 1}/{list.length}
          </button>
          {issueRepair ? (
            <button type="button" disabled={disabled} onClick={() => repair([issueRepair])}>
              一键修复
            </button>
          ) : null}
          {RECHECKS[issue.key] ? (
            <button type="button" disabled={disabled} onClick={() => void model.start(RECHECKS[issue.key][0], route)}>
              {RECHECKS[issue.key][1]}
            </button>
          ) : null}
        </div>
      ) : null}
      <table className="grid signals">
        <tbody>
          {signals.map((s) => (
            <tr key={s.key} data-key={s.key}>
              <td className="muted">{s.layer}</td>
              <td>{s.label}</td>
              <td>{s.value}</td>
              <td className={`tone-${s.level}`}>{LEVEL_WORDS[s.level]}</td>
            </tr>
          ))}
        </tbody>
      </table>
      <div className="repairs" role="group" aria-label="修复">
        <h3>修复 {offers.length}</h3>
        <div className="row">
          {offers.map((o) => (
            <button key={o.action} type="button" disabled={disabled} onClick={() => repair([o])}>
              修复 {o.name}
            </button>
          ))}
          {offers.length > 1 ? (
            <button type="button" disabled={disabled} onClick={() => repair(offers)}>
              全部修复
            </button>
          ) : null}
          <button type="button" disabled={disabled} onClick={() => void model.start("browser", route)}>
            {reportDone ? "复测浏览器" : "检测浏览器"}
          </button>
        </div>
        {notes.length ? <p className="dialog-error">{notes.join(" ")}</p> : null}
        <p className="muted">修复只改动本机的 DNS 或 WebRTC 设置。</p>
      </div>
      <div className="row">
        <button type="button" disabled={disabled} title={active ? undefined : "请先启动此链路"} onClick={() => void model.start("all", route)}>
          全面检测
        </button>
        <button type="button" onClick={() => model.selectRoute(route)}>检测详情</button>
        {lastCheck > 0 ? <span className="muted">检测于 {formatTime(lastCheck)}</span> : null}
      </div>
      <p className="muted">{score !== null && purity?.source ? `IP 评分来自 ${purity.source}` : ""}</p>
    </section>
  );
}
