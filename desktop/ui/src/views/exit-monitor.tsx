// The exit security monitor card, loaded as a part of its own on first opening.
import { useEffect, useState } from "react";
import { routeBrowserReport } from "../domain/protection";
import { routeActive } from "../domain/routes";
import { formatTime, obj, text, type Obj } from "../domain/values";
import { useVisiblePoll } from "../hooks";
import { useChecks, useChecksModel, usePage } from "../store";
import { direct } from "./common";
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
let environment: Obj | null = null;
let environmentRequest: Promise<void> | null = null;

function useEnvironment(): Obj | null {
  const [env, setEnv] = useState(environment);
  useEffect(() => {
    if (environment) return;
    environmentRequest ??= direct("local_environment").then((r) => {
      if (r.ok) environment = obj(r.value);
      environmentRequest = null;
    });
    void environmentRequest.then(() => setEnv(environment));
  }, []);
  return env;
}

export default function ExitMonitor({ route }: { route: string }) {
  const { snapshot } = usePage();
  const checks = useChecks();
  const model = useChecksModel();
  const env = useEnvironment();
  const [now, setNow] = useState(() => new Date());
  useVisiblePoll(async () => setNow(new Date()), 60000, true, "clock");
  const [open, setOpen] = useState<number | null>(null);
  const active = routeActive(snapshot, route);
  const results = snapshot.running === true ? model.resultsFor(route) : {};
  const running: CheckKind = checks.runningRoute === route ? (checks.running as CheckKind) : "";
  const browser = results.browser ?? routeBrowserReport(snapshot.browser_report, route);
  const signals = buildSignals({
    snapshot,
    route,
    active,
    reputation: results.reputation ?? null,
    fingerprint: results.fingerprint ?? null,
    platform: results.platform ?? null,
    browser,
    checking: running,
    env,
    pageTimeZone: Intl.DateTimeFormat().resolvedOptions().timeZone,
    pageLanguage: navigator.languages?.[0] ?? navigator.language,
    now,
  });
  const risk = riskSummary(signals);
  const list = issues(signals);
  const cardLevel = signals.reduce<Level>((worst, s) => (severity(s.level) > severity(worst) ? s.level : worst), "idle");
  const purity = obj(obj(results.fingerprint?.verdict).purity);
  const score = typeof purity.score === "number" ? purity.score : null;
  const guardState = text(obj(snapshot.exit_guard_states)[route]);
  const exitSummary = !active
    ? "未运行"
    : snapshot.exit_guard_enabled === false
      ? "核验关闭"
      : guardState === "出口正常"
        ? "已核验"
        : guardState
          ? guardState.replace(/^报警：/, "").replace(/^出口/, "")
          : "等待核验";
  const checkedAt = obj(snapshot.exit_guard_checked_at)[route];
  const issue = open !== null ? list[open % list.length] : null;
  const disabled = !active || running !== "" || checks.running !== "";
  return (
    <section className={`card monitor level-${cardLevel}`} aria-label="出口安全监控">
      <h2>出口安全监控</h2>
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
          {list.length} 项需关注：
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
      <div className="row">
        <button type="button" disabled={disabled} title={active ? undefined : "请先启动此链路"} onClick={() => void model.start("all", route)}>
          全面检测
        </button>
        <button type="button" onClick={() => model.selectRoute(route)}>检测详情</button>
      </div>
      <p className="muted">{score !== null && text(purity.source) ? `IP 评分来自 ${text(purity.source)}` : ""}</p>
      <p className="muted">修复只改动本机的 DNS 或 WebRTC 设置。</p>
    </section>
  );
}
