import { Suspense, lazy, useState } from "react";
import { systemGuard } from "../domain/systemGuard";
import type { BrowserReportDocument } from "../contract/backend";
import { clientStatusWord, itemStatusWord, type CheckKind, type ReputationResult } from "../checks";
import { chromeRegionState, regionErrors, regionHint, regionLine, restartOffered, restartText } from "../domain/chromeRegion";
import { platformResultTone, platformResultWord } from "../domain/platform";
import { currentWebrtcPolicy, newerBrowserReport, reportSection } from "../domain/protection";
import { routeRuns, routesOf, systemProxyRoute } from "../domain/routes";
import { webrtcWords } from "../domain/webrtcWords";
import { obj, objects, text } from "../domain/values";
import { useChecks, useChecksModel, useController, usePage } from "../store";
import { CLIENTS, Card, clientName } from "./common";
import { useRepairs } from "./repairs";

// The exit security monitor is fetched only when the user first opens it.
const ExitMonitor = lazy(() => import("./exit-monitor"));

export function useShownRoute(): string {
  const { snapshot, focus, page } = usePage();
  const checks = useChecks();
  const routes = routesOf(snapshot);
  const focused = page === "checks" && routes.some((r) => r.name === focus) ? focus : "";
  return checks.selectedRoute || focused || text(systemProxyRoute(snapshot)?.name);
}

// The exit address with its region as the trace saw it and the note on the missing rating, or why
// the check did not finish.
function Reputation({ result }: { result: ReputationResult }) {
  if (result.error) return <p className="tone-bad">{result.error}</p>;
  const place = [result.ip, result.loc].filter(Boolean).join(" · ") || "—";
  return (
    <>
      <p>{place}</p>
      {result.note ? <p className="muted">{result.note}</p> : null}
    </>
  );
}

export function ChecksView() {
  const controller = useController();
  const model = useChecksModel();
  const checks = useChecks();
  const { snapshot } = usePage();
  const routes = routesOf(snapshot);
  const route = useShownRoute();
  const results = model.resultsFor(route);
  const [monitorOpen, setMonitorOpen] = useState(false);
  const [ipqsKey, setIpqsKey] = useState("");
  const start = (kind: Exclude<CheckKind, "">) => void model.start(kind, route);
  const busyKind = checks.running;
  const browser = newerBrowserReport(results.browser, snapshot.browser_report, route);
  const regionState = chromeRegionState(snapshot, route, Date.now() / 1000);
  const shortcut = obj(snapshot.chrome_shortcut);
  const runs = routeRuns(snapshot, route);
  // A Chrome session in another region than the exit: offer to restart it there, then check again.
  const askRestart = (r: Record<string, unknown>) =>
    controller.ask({
      title: "重启 Chrome？",
      text: restartText(text(r.exit_country)),
      label: "重启 Chrome",
      action: "chrome_region_launch",
      payload: { route: text(r.route) || route, generation: r.generation ?? snapshot.route_generation, ip: r.ip, country: r.exit_country, persist: true },
      after: () => void checkRegion(false),
    });
  const checkRegion = async (offer: boolean) => {
    const checked = await controller.run("chrome_region_check", { route });
    if (checked && offer && restartOffered(checked, checked.session_country)) askRestart(checked);
  };
  const region = obj(snapshot.chrome_region);
  const canRestart = (regionState === "pending" || regionState === "mismatch") && restartOffered(region, text(snapshot.chrome_session_country));
  const regionError = regionState ? regionErrors(region) : "";
  return (
    <>
      <Card label="检测链路">
        <label className="field">
          <span>检测链路</span>
          <select value={route} onChange={(e) => model.selectRoute(e.target.value)}>
            {routes.map((r) => {
              const name = text(r.name);
              const runs = routeRuns(snapshot, name);
              return (
                <option key={name} value={name} disabled={!runs}>
                  {name}
                  {runs ? "" : "（未运行）"}
                </option>
              );
            })}
          </select>
          <button type="button" className="primary" onClick={() => start("all")}>全部检测</button>
        </label>
        {routes.length > 0 && snapshot.running !== true ? <p className="muted">Tarvel 链路未运行。请在右上角开启系统代理。</p> : null}
      </Card>
      <Card title="出口 IP" actions={<><button type="button" onClick={() => start("ip")}>检测出口 IP</button><button type="button" onClick={() => start("fingerprint")}>检测出口指纹</button></>}>
        {results.reputation ? <Reputation result={results.reputation} /> : <p className="muted">{busyKind === "ip" ? "检测中…" : "未检测"}</p>}
        {results.fingerprint?.items ? (
          <ul className="plain-list" aria-label="出口指纹">
            {results.fingerprint.items.map((i) => (
              <li key={i.key} className={`tone-${i.verdict}`}>
                {i.label}：{i.value}
              </li>
            ))}
          </ul>
        ) : results.fingerprint?.error ? (
          <p className="tone-bad">{text(results.fingerprint.error)}</p>
        ) : null}
        <div className="row">
          <input aria-label="IP 信誉密钥" type="password" value={ipqsKey} onChange={(e) => setIpqsKey(e.target.value)} placeholder="IP 信誉服务密钥" />
          <button type="button" onClick={() => void controller.run("save_ipqs_key", { key: ipqsKey })}>保存密钥</button>
        </div>
      </Card>
      <Card title="平台可用性" actions={<button type="button" onClick={() => start("platform")}>检测平台连接</button>}>
        <ul className="plain-list">
          {objects(results.platform?.targets).map((t) => {
            const word = platformResultWord(text(t.result));
            const tone = platformResultTone(text(t.result));
            return (
              <li key={text(t.name)}>
                {text(t.name)} <span className={`tone-${tone}`}>{word}</span>
              </li>
            );
          })}
        </ul>
      </Card>
      <Card title="浏览器泄漏检测" actions={<button type="button" onClick={() => start("browser")}>{browser ? "重新检测" : "打开检测页"}</button>}>
        {browser ? <p>{text(browser.summary) || text(browser.verdict)}</p> : <p className="muted">未检测</p>}
        <Protection report={browser} route={route} />
      </Card>
      <Card title="Chrome 地区" actions={<button type="button" onClick={() => void checkRegion(true)}>检测 Chrome 地区</button>}>
        <p>{regionLine(snapshot, regionState, runs)}</p>
        {regionError ? <p className="tone-bad">{regionError}</p> : null}
        {canRestart ? (
          <button type="button" onClick={() => askRestart(region)}>重启 Chrome（{text(region.exit_country)}）</button>
        ) : null}
        <div className="row">
          {shortcut.pending === true || shortcut.bound === true ? (
            <button type="button" onClick={() => void controller.run("chrome_shortcut_unbind")}>
              {shortcut.bound !== true ? "取消自动绑定" : shortcut.changed === true ? "清除绑定" : "解除绑定"}
            </button>
          ) : (
            <button type="button" onClick={() => void controller.run("chrome_shortcut_auto")}>自动绑定 Chrome</button>
          )}
          <button type="button" onClick={() => void controller.run("chrome_shortcut_bind")}>选择已有图标</button>
        </div>
        <label className="field">
          <input type="checkbox" checked={snapshot.chrome_region_auto === true} onChange={(e) => void controller.run("chrome_region_auto", { enabled: e.target.checked })} />
          自动检查
        </label>
        <p className="muted">{regionHint(snapshot, runs)}</p>
      </Card>
      <Card title="出口监控">
        <p>{text(obj(snapshot.exit_guard_states)[route]) || (snapshot.exit_guard_enabled === false ? "核验关闭" : "等待核验")}</p>
        <p className="muted">自动熔断：{systemGuard(snapshot).active === true ? "已开启" : "未开启"}</p>
      </Card>
      <ClientPanel route={route} />
      <Card>
        <button type="button" onClick={() => setMonitorOpen((v) => !v)}>
          {monitorOpen ? "收起环境与出口诊断" : "展开环境与出口诊断"}
        </button>
        {monitorOpen ? (
          <Suspense fallback={<p className="muted">正在加载诊断…</p>}>
            <ExitMonitor />
          </Suspense>
        ) : null}
      </Card>
    </>
  );
}

function Protection({ report, route }: { report: BrowserReportDocument | null; route: string }) {
  const controller = useController();
  const model = useChecksModel();
  const { snapshot } = usePage();
  const { offers, notes, repair } = useRepairs(report, route);
  const dns = obj(snapshot.dns_guard);
  const policy = currentWebrtcPolicy(reportSection(report, "webrtc"), snapshot);
  const external = objects(policy.external);
  return (
    <div className="protection">
      {offers.length ? (
        <div className="row">
          {offers.map((o) => (
            <button key={o.action} type="button" onClick={() => repair([o])}>
              一键修复 {o.name}
            </button>
          ))}
          {offers.length > 1 ? <button type="button" onClick={() => repair(offers)}>全部修复</button> : null}
        </div>
      ) : null}
      {notes.length ? <p className="dialog-error">{notes.join(" ")}</p> : null}
      {dns.enabled === true ? <DnsGuardPanel route={route} /> : null}
      {policy.enabled === true || policy.can_undo === true || external.length > 0 ? (
        <div className="webrtc-guard" aria-label="WebRTC 防护">
          <p>{policy.enabled === true ? "WebRTC 防护已开启" : "WebRTC 防护"}</p>
          {external.length ? (
            <ul className="plain-list">
              {external.map((e) => (
                <li key={text(e.browser)}>
                  {text(e.browser)} 的 WebRTC 策略由其他来源设置：{text(e.value)}
                </li>
              ))}
            </ul>
          ) : null}
          {policy.can_undo === true ? (
            <button
              type="button"
              onClick={() => controller.ask({ title: "关闭 WebRTC 防护？", text: webrtcWords(controller.platform()).undoText, label: "关闭防护", action: "undo_webrtc_fix", after: () => void model.start("browser", route) })}
            >
              关闭防护
            </button>
          ) : null}
        </div>
      ) : null}
    </div>
  );
}

// The DNS guard's panel: where the other program's foreign names are resolved, or why not yet.
function DnsGuardPanel({ route }: { route: string }) {
  const controller = useController();
  const model = useChecksModel();
  const { snapshot } = usePage();
  const guard = obj(snapshot.dns_guard);
  const client = text(guard.client);
  const named = client || "代理软件";
  const group = text(guard.group);
  const line = text(guard.error) || (group ? `境外域名经「${group}」用加密 DNS 解析。设置保存在 Tarvel 中，${named} 重新生成配置或重启后会自动重新应用。` : "等待代理软件运行后自动应用。");
  return (
    <div className="dns-guard" aria-label="DNS 防护">
      <p>DNS 防护已开启{client ? ` · ${client}` : ""}</p>
      <p className={guard.error ? "tone-bad" : "muted"}>{line}</p>
      <div className="row">
        {routeRuns(snapshot, route) ? <button type="button" onClick={() => void model.start("browser", route)}>重新检测</button> : null}
        <button
          type="button"
          onClick={() => controller.ask({ title: "关闭 DNS 防护？", text: `${named} 将恢复使用它自己的 DNS 设置，DNS 泄漏可能重新出现。`, label: "关闭防护", action: "undo_dns_fix" })}
        >
          关闭防护
        </button>
      </div>
    </div>
  );
}

// The failing items' advice, and the report's own summary unless it only repeats them.
function ClientPanel({ route }: { route: string }) {
  const model = useChecksModel();
  const { client } = useChecks();
  const items = objects(client?.items);
  const firstFail = items.find((i) => i.status === "fail");
  const summary = text(client?.report?.detail);
  const repeated = !!firstFail && summary === `${text(firstFail.detail)} ${text(firstFail.fix)}`;
  const status = text(client?.report?.status);
  return (
    <Card title="客户端启动检查" actions={CLIENTS.map(([id, label]) => <button key={id} type="button" onClick={() => void model.launchClient(id, route)}>检测并启动 {label}</button>)}>
      {client ? (
        <div>
          <p>
            {clientName(client.client)} · {clientStatusWord(client)}
          </p>
          {client.note ? <p className="muted">{client.note}</p> : null}
          {client.state === "done" && (status === "blocked" || status === "missing") ? (
            <button type="button" onClick={() => void model.otherRepair()}>
              处理并重新检测
            </button>
          ) : null}
          <ul className="plain-list client-items">
            {items.map((i, n) => (
              <li key={n}>
                {text(i.label) || text(i.key)}：{itemStatusWord(text(i.status))} {text(i.detail)}
                {i.status === "fail" && text(i.fix) ? <div className="item-fix">建议：{text(i.fix)}</div> : null}
              </li>
            ))}
          </ul>
          {summary && !repeated && client.state !== "checking" ? <p className="muted">{summary}</p> : null}
        </div>
      ) : (
        <p className="muted">选择客户端开始检查。</p>
      )}
    </Card>
  );
}
