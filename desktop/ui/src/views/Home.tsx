import { useEffect, useRef, useState } from "react";
import { currentBridge } from "../bridge";
import type { ActionPayload, ActionResult, CloudStatusDocument, ExitSourceDocument, NetworkTraceDocument } from "../contract/actions";
import { pageBusy } from "../controller";
import { exitCheckStep } from "../domain/guide";
import { newerBrowserReport } from "../domain/protection";
import { usableNodes } from "../domain/nodes";
import { expectedExit, routeActive, routeHealthLabel, routesOf, systemProxyRoute } from "../domain/routes";
import { ownerConfigText, ownerText } from "../domain/trace";
import { formatBytes, formatTime, obj, objects, text, type Obj } from "../domain/values";
import { useChecks, useChecksModel, useController, usePage } from "../store";
import { askInstall } from "../components/Dialogs";
import { CLIENTS, Card, Tabs, Tone, direct } from "./common";


export function HomeView() {
  const controller = useController();
  const { snapshot, homeTab } = usePage();
  const tabs: Array<[string, string]> = [
    ["routes", `链路 ${routesOf(snapshot).length}`],
    ["subscriptions", `订阅 ${objects(snapshot.subscriptions).length}`],
    ["cloud", `云端设备 ${objects(snapshot.cloud_devices).length}`],
  ];
  return (
    <>
      <Guide />
      <Tabs tabs={tabs} value={homeTab} onChange={(t) => controller.setTab("homeTab", t)} />
      {homeTab === "subscriptions" ? <Subscriptions /> : homeTab === "cloud" ? <CloudDevices /> : <RoutesOverview />}
    </>
  );
}

function Guide() {
  const controller = useController();
  const checks = useChecks();
  const model = useChecksModel();
  const { snapshot, ready } = usePage();
  const firstReadyRoute = useRef<string | null>(null);
  if (ready && firstReadyRoute.current === null) {
    const route = systemProxyRoute(snapshot);
    firstReadyRoute.current = snapshot.running === true && snapshot.system_proxy ? text(route?.name) : "";
  }
  if (!ready || obj(snapshot.ui_preferences).first_run_guide_dismissed === true) return null;
  const route = systemProxyRoute(snapshot);
  const name = text(route?.name);
  const results = name ? model.resultsFor(name) : {};
  const step4 = exitCheckStep({
    running: snapshot.running === true,
    route,
    expected: route ? expectedExit(route, objects(snapshot.nodes)) : "",
    health: name ? obj(obj(snapshot.health)[name]) : null,
    run: results.allPending || results.allFinished ? { pending: !!results.allPending, finished: !!results.allFinished, exitIp: results.reputation ?? null, platform: results.platform ?? null } : null,
    browserReport: newerBrowserReport(results.browser, snapshot.browser_report, name),
    wasRunningAtFirstReady: firstReadyRoute.current === name && name !== "",
  });
  const steps = [
    { title: "导入节点", done: usableNodes(snapshot).length > 0, action: ["添加订阅", () => controller.openModal({ kind: "subscription" })] as const },
    { title: "建立链路", done: routesOf(snapshot).length > 0, action: ["创建链路", () => controller.openModal(usableNodes(snapshot).length ? { kind: "route" } : { kind: "import", first: true })] as const },
    { title: "开启系统代理", done: snapshot.running === true && !!snapshot.system_proxy, action: ["开启系统代理", () => void controller.run("system_proxy", { enabled: true })] as const },
    {
      title: "检测出口",
      done: step4.done,
      detail: step4.detail,
      action: ["全部检测", () => {
        controller.go("checks", name);
        if (name) void model.start("all", name);
      }] as const,
    },
  ];
  const open = steps.find((s) => !s.done);
  if (!open) return null;
  return (
    <Card title="使用引导" label="使用引导" actions={<button type="button" onClick={() => void controller.run("save_ui_preferences", { first_run_guide_dismissed: true })}>隐藏使用引导</button>}>
      <ol className="guide">
        {steps.map((s, i) => (
          <li key={s.title} className={s.done ? "done" : s === open ? "current" : ""}>
            <span className="step-no">{`${i + 1}.`}</span> {s.title}
            {s === open && "detail" in s && s.detail ? <span className="muted"> · {s.detail}</span> : null}
          </li>
        ))}
      </ol>
      <div className="row">
        <button type="button" className="primary" disabled={checks.running !== ""} onClick={open.action[1]}>
          {open.action[0]}
        </button>
        <button type="button" onClick={() => controller.openModal({ kind: "import" })}>导入配置</button>
        <button type="button" onClick={() => void controller.run("import_clash")}>导入本机 Clash</button>
      </div>
    </Card>
  );
}

function RoutesOverview() {
  const controller = useController();
  const model = useChecksModel();
  const state = usePage();
  const { snapshot, ready } = state;
  const routes = routesOf(snapshot);
  const nodes = objects(snapshot.nodes);
  const spRoute = systemProxyRoute(snapshot);
  useAutomaticCheck();
  return (
    <>
      <Card
        title="链路"
        actions={
          usableNodes(snapshot).length ? (
            <button type="button" onClick={() => controller.openModal({ kind: "route" })}>新建链路</button>
          ) : (
            <button type="button" onClick={() => controller.openModal({ kind: "import", first: true })}>导入节点</button>
          )
        }
      >
        {routes.length === 0 ? <p className="muted">还没有链路。</p> : null}
        <table className="grid">
          <tbody>
            {routes.map((r) => {
              const name = text(r.name);
              const label = routeHealthLabel(snapshot, name);
              return (
                <tr key={name}>
                  <td>{name}</td>
                  <td className="muted">127.0.0.1:{String(r.port ?? "")}</td>
                  <td><Tone tone={label.tone}>{label.text}</Tone></td>
                  <td className="muted">{expectedExit(r, nodes) || "未设预期 IP"}</td>
                  <td>{snapshot.full_tun === true && spRoute?.name === name ? <span className="tag">{snapshot.capture_active === true ? "TUN" : "TUN 待启动"}</span> : null}</td>
                </tr>
              );
            })}
          </tbody>
        </table>
        {routes.length ? (
          <label className="field">
            <span>Tarvel 启动后使用</span>
            <select value={text(spRoute?.name)} onChange={(e) => void controller.run("switch_route", { name: e.target.value })}>
              {routes.map((r) => (
                <option key={text(r.name)} value={text(r.name)}>{text(r.name)}</option>
              ))}
            </select>
          </label>
        ) : null}
        <div className="row">
          {CLIENTS.map(([id, label]) => (
            <button key={id} type="button" disabled={!ready || pageBusy(state)} onClick={() => void model.launchClient(id, text(spRoute?.name))}>
              检测并启动 {label}
            </button>
          ))}
        </div>
      </Card>
      <ExitSummary />
      <LocalNetwork />
      <Details />
    </>
  );
}

// The overview's background check: once per combination of what is running, remembered in the
// probe cache so polls do not repeat it.
function useAutomaticCheck() {
  const controller = useController();
  const state = usePage();
  const { snapshot, ready } = state;
  const routes = routesOf(snapshot);
  const active = snapshot.running === true && (!!snapshot.system_proxy || snapshot.capture_active === true);
  const combo = JSON.stringify([active, snapshot.route_generation, snapshot.system_proxy_route, routes.map((r) => [r.name, r.port])]);
  const opened = useRef(false);
  useEffect(() => {
    // The entry ages only between showings: while the view stays open the same combination is
    // not checked again, however long it runs.
    if (!opened.current) {
      opened.current = true;
      const entry = controller.probe("check");
      if (!entry || entry.value === false) controller.dropProbe("check");
    }
    if (!active) {
      controller.dropProbe("check");
      return;
    }
    if (!ready || routes.length === 0 || pageBusy(state) || state.slots.checking) return;
    if (controller.peekProbe("check")?.key === combo) return;
    controller.putProbe("check", combo, true);
    void controller.run("check", { overview: true }).then((ok) => {
      if (ok === false) controller.putProbe("check", combo, false);
    });
  });
}

const SOURCES: ReadonlyArray<[ActionPayload<"ip111">["source"], string]> = [
  ["cn", "从国内测试"],
  ["us", "从国外测试"],
  ["google", "从谷歌测试"],
];

// A direct call that tells a reply, error replies included, from a call that got none.
async function probeCall(payload: ActionPayload<"ip111">): Promise<ActionResult<"ip111"> | null> {
  const bridge = currentBridge();
  if (!bridge) return null;
  try {
    const reply = await bridge.call("ip111", payload);
    return typeof reply === "object" && reply !== null ? (reply as ActionResult<"ip111">) : null;
  } catch {
    return null;
  }
}

interface ProbeResult {
  running: boolean;
  reply?: ExitSourceDocument;
  error?: string;
  lastGood?: { at: number; ip: string };
}

function ExitSummary() {
  const controller = useController();
  const { snapshot } = usePage();
  const route = systemProxyRoute(snapshot);
  const name = text(route?.name);
  const active = !!route && routeActive(snapshot, name);
  const key = JSON.stringify([name, route?.port, snapshot.route_generation]);
  const [results, setResults] = useState<Record<string, ProbeResult>>(() => (controller.probe("exit-summary")?.key === key ? (controller.probe("exit-summary")!.value as Record<string, ProbeResult>) : {}));
  const running = Object.values(results).some((r) => r.running);
  const runAll = () => {
    for (const [source] of SOURCES) {
      setResults((prev) => ({ ...prev, [source]: { ...prev[source], running: true } }));
      void probeCall({ source, via: { kind: "route", name } }).then((reply) => {
        setResults((prev) => {
          const before = prev[source] ?? { running: false };
          // The reply's own reason when the service answered; only a call that never got an
          // answer means the service is unavailable.
          const next: ProbeResult = !reply
            ? { running: false, error: "检测服务不可用", lastGood: before.lastGood }
            : reply.ok === true
              ? { running: false, reply: reply.value ?? undefined, lastGood: reply.value?.ip ? { at: Date.now() / 1000, ip: reply.value.ip } : before.lastGood }
              : { running: false, error: text(reply.error), lastGood: before.lastGood };
          const all = { ...prev, [source]: next };
          controller.putProbe("exit-summary", key, all);
          return all;
        });
      });
    }
  };
  useEffect(() => {
    if (active && controller.probe("exit-summary")?.key !== key) runAll();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [active, key]);
  if (!active) {
    return (
      <Card title="出口摘要">
        <p className="muted">开启系统代理后检测</p>
      </Card>
    );
  }
  return (
    <Card title="出口摘要" actions={<button type="button" disabled={running} onClick={runAll}>重新检测</button>}>
      <div className="probe-cards">
        {SOURCES.map(([source, label]) => {
          const r = results[source];
          const v: Partial<ExitSourceDocument> = r?.reply ?? {};
          return (
            <div key={source} className="probe-card">
              <div className="muted">多来源出口检测 · {label}</div>
              <div className="muted">固定链路 · {name}</div>
              {r?.running ? <div>检测中…</div> : null}
              {!r?.running && text(v.ip) ? (
                <div>
                  {text(v.ip)} <span className="muted">{text(v.location)}</span>
                  {text(v.different_from) ? <div className="tone-bad">该站所见 IP 与预期出口 {text(v.different_from)} 不同</div> : null}
                  {text(v.unverified_family) ? <div className="muted">{text(v.unverified_family)} 未核验，预期出口使用另一种地址类型</div> : null}
                </div>
              ) : null}
              {!r?.running && r && !text(v.ip) ? <div className="tone-bad">{r.error || "未取得 IP"}</div> : null}
              {!r?.running && r && !text(v.ip) && r.lastGood ? <div className="muted">上次成功 {formatTime(r.lastGood.at)} · {r.lastGood.ip}</div> : null}
            </div>
          );
        })}
      </div>
    </Card>
  );
}

function Details() {
  const controller = useController();
  const { snapshot } = usePage();
  const account = text(snapshot.account_route);
  const claude = obj(snapshot.claude_connections);
  const checkedAt = obj(snapshot.exit_guard_checked_at)[account];
  const state = text(obj(snapshot.exit_guard_states)[account]);
  const now = Date.now() / 1000;
  const verdict =
    typeof checkedAt === "number" && now - checkedAt >= 90
      ? "核验已过期"
      : state === "出口正常"
        ? "匹配预期"
        : state && state !== "等待核验"
          ? "与预期不符"
          : "未核实";
  const sampleAge = typeof claude.checked_at === "number" ? now - claude.checked_at : null;
  const findings = [
    typeof claude.bypass === "number" && claude.bypass > 0 ? `检测到 ${claude.bypass} 条内核外旁路连接` : "",
    claude.tun_up === false ? "应用接管网卡已停用" : "",
  ].filter(Boolean);
  return (
    <Card title="连接与检测详情">
      <dl className="facts">
        <dt>账号链路</dt>
        <dd>{account || "—"}</dd>
        <dt>接管方式</dt>
        <dd>{snapshot.capture_active === true ? (snapshot.full_tun === true ? "全局 TUN" : "应用接管") : "系统代理"}</dd>
        <dt>出口核验</dt>
        <dd>{verdict}</dd>
        <dt>Claude 连接</dt>
        <dd>
          {snapshot.claude_connections ? (
            <>
              正确链路 {String(claude.matched ?? 0)} · 错误链路 {String(claude.wrong ?? 0)} · 已拦截 {String(claude.rejected ?? 0)} · 未知 {String(claude.unknown ?? 0)}
              {sampleAge !== null && sampleAge >= 20 ? <span className="muted"> · 采样已过期</span> : null}
            </>
          ) : (
            "—"
          )}
        </dd>
        {findings.length ? (
          <>
            <dt>连接告警</dt>
            <dd className="tone-bad">{findings.join("；")}</dd>
          </>
        ) : null}
        {snapshot.claude_connections ? (
          <>
            <dt>自动熔断</dt>
            <dd>{fuseEventText(claude)}</dd>
          </>
        ) : null}
      </dl>
      <div className="row">
        <button type="button" className="link" onClick={() => controller.go("checks", account)}>出口检测</button>
        <button type="button" className="link" onClick={() => (controller.go("activity", account, "Claude"), controller.setTab("activityTab", "connections"))}>活动连接</button>
      </div>
    </Card>
  );
}

// The fuse of this monitoring run: its state now and its last trip.
function fuseEventText(report: Obj): string {
  const e = obj(report.fuse_event);
  const secs = typeof e.duration_secs === "number" ? `${Math.round(e.duration_secs)} 秒` : "";
  const current = text(report.fuse);
  let event: string;
  switch (e.state) {
    case "active":
      event = `熔断中，已持续 ${secs}${typeof e.started_at === "number" ? `（${formatTime(e.started_at)} 起）` : ""}`;
      break;
    case "recovered":
      event = `上次熔断 ${formatTime(e.started_at)} 至 ${formatTime(e.ended_at)}，持续 ${secs}`;
      break;
    case "startup":
      event = typeof e.ended_at === "number" ? `启动保护已结束，持续 ${secs}` : `启动保护中，已持续 ${secs}`;
      break;
    case "none":
      event = "本次监控未触发熔断";
      break;
    default:
      event = "熔断记录未知";
  }
  return [current, event].filter(Boolean).join(" · ");
}

function Subscriptions() {
  const controller = useController();
  const { snapshot } = usePage();
  const usage = obj(snapshot.usage_reports);
  const subs = objects(snapshot.subscriptions).map((s) => ({ ...s, ...obj(usage[text(s.id)]) }));
  const testing = obj(snapshot.node_tests).active === true;
  return (
    <Card
      title="订阅"
      actions={
        <>
          <button type="button" onClick={() => controller.openModal({ kind: "subscription" })}>添加订阅</button>
          <button type="button" onClick={() => void controller.run("import_clash")}>导入本机 Clash</button>
          <button type="button" onClick={() => void controller.run("download_template")}>下载模板</button>
        </>
      }
    >
      {subs.length === 0 ? <p className="muted">还没有订阅。</p> : null}
      <ul className="plain-list">
        {subs.map((s) => {
          const id = text(s.id);
          const u = obj(s.usage);
          const synced = s.usage_checked_at ? `服务商用量同步于 ${formatTime(s.usage_checked_at)}` : text(s.updated) || "等待同步用量";
          return (
            <li key={id} className="sub-row">
              <strong>{text(s.name)}</strong> <span className="muted">{String(s.count ?? 0)} 个节点</span>
              <div className="muted">
                {u.remaining !== undefined ? `剩余 ${formatBytes(u.remaining)} / ${formatBytes(u.total)} · ` : ""}
                {synced}
                {s.usage_stale === true ? " · 服务商用量暂未更新" : ""}
              </div>
              <div className="row">
                {s.update_pending === true ? (
                  <>
                    <span className="tone-warn">有更新，待应用</span>
                    <button type="button" onClick={() => void controller.run("apply_subscription_update", { id })}>应用订阅更新</button>
                  </>
                ) : (
                  <button type="button" disabled={testing} onClick={() => void controller.run("refresh_subscription", { id })}>刷新</button>
                )}
                <button type="button" onClick={() => controller.openModal({ kind: "subscription", id })}>编辑</button>
                <button
                  type="button"
                  onClick={() =>
                    void direct("subscription_detail", { id }).then((r) => {
                      const url = r.ok ? (r.value.url ?? "") : "";
                      if (url) void navigator.clipboard?.writeText(url);
                      else controller.showNotice(r.ok ? "订阅已移除。" : `无法读取订阅：${r.error}`);
                    })
                  }
                >
                  复制地址
                </button>
                <button type="button" onClick={() => controller.ask({ title: "移除订阅？", text: `移除「${text(s.name)}」及其节点。`, label: "移除", action: "remove_subscription", payload: { id } })}>
                  移除
                </button>
              </div>
            </li>
          );
        })}
      </ul>
    </Card>
  );
}

function CloudDevices() {
  const controller = useController();
  const { snapshot } = usePage();
  const devices = objects(snapshot.cloud_devices);
  return (
    <Card title="云端设备" actions={<button type="button" disabled={objects(snapshot.nodes).length === 0} onClick={() => controller.openModal({ kind: "cloud" })}>添加云端设备</button>}>
      {devices.length === 0 ? <p className="muted">还没有云端设备。</p> : null}
      <ul className="plain-list">
        {devices.map((d) => {
          const id = text(d.id);
          return (
            <li key={id} className="sub-row">
              <strong>{text(d.name) || text(d.host)}</strong>{" "}
              <span className="muted">
                {text(d.user)}@{text(d.host)}:{String(d.port ?? 22)} · 节点 {text(d.node) || "—"} · 本地端口 {String(d.local_port ?? "—")}
              </span>
              {text(d.last_error) ? <div className="tone-bad">{text(d.last_error)}</div> : null}
              <CloudStatus id={id} />
              <div className="row">
                <button
                  type="button"
                  onClick={() =>
                    controller.ask({
                      title: "同步并启用云端代理？",
                      text: "将配置同步到云端设备并启动。",
                      label: "同步并启用",
                      action: "sync_cloud",
                      payload: { id },
                      after: (value) => askInstall(controller, "sync_cloud", { id }, value, "安装并同步"),
                    })
                  }
                >
                  同步并启用
                </button>
                <button type="button" onClick={() => controller.openModal({ kind: "cloud", id })}>编辑</button>
                <button type="button" onClick={() => controller.ask({ title: "移除设备记录？", text: "只移除本机记录，不改动服务器。", label: "移除", action: "delete_cloud", payload: { id } })}>移除</button>
              </div>
            </li>
          );
        })}
      </ul>
    </Card>
  );
}

const CLOUD_STATES: Record<string, string> = { running: "运行中", stopped: "已停止", unreachable: "无法连接" };
const CLOUD_RECHECK_S = 300;
const CLOUD_DETAILS: ["active" | "enabled" | "listening", string, string][] = [
  ["active", "已启动", "未启动"],
  ["enabled", "已启用", "未启用"],
  ["listening", "监听中", "未监听"],
];

// The three details of a reachable server; null is undetermined.
function cloudDetails(status: CloudStatusDocument): string {
  if (!status.reachable) return "";
  return CLOUD_DETAILS.map(([key, yes, no]) => (status[key] === true ? yes : status[key] === false ? no : "状态未知")).join(" · ");
}

// One device's status: read when due (300 s after the last result or failure), or on refresh.
function CloudStatus({ id }: { id: string }) {
  const state = usePage();
  const visible = !state.windowHidden && !state.documentHidden;
  const [status, setStatus] = useState<CloudStatusDocument | null>(null);
  const [failed, setFailed] = useState(false);
  const [due, setDue] = useState(0);
  const inflight = useRef(false);
  const read = (force: boolean) => {
    if (inflight.current) return;
    inflight.current = true;
    void direct("cloud_status", { id, force }).then((r) => {
      inflight.current = false;
      const now = Date.now() / 1000;
      if (r.ok) {
        setStatus(r.value);
        setFailed(false);
        // A reading whose next moment has passed (a cached answer, a machine back from sleep)
        // is asked again 300 s from now, not at every tick.
        const next = r.value.checked_at + CLOUD_RECHECK_S;
        setDue(next > now ? next : now + CLOUD_RECHECK_S);
      } else {
        setFailed(true);
        setDue(now + CLOUD_RECHECK_S);
      }
    });
  };
  useEffect(() => {
    if (!visible) return;
    const tick = () => {
      if (Date.now() / 1000 >= due) read(false);
    };
    tick();
    const timer = setInterval(tick, 5000);
    return () => clearInterval(timer);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [visible, due]);
  return (
    <div className="muted">
      {failed ? "读取状态失败，请刷新重试。" : status ? CLOUD_STATES[status.state] ?? status.state : "读取中…"}
      {!failed && status && cloudDetails(status) ? <span>（{cloudDetails(status)}）</span> : null}
      <button type="button" className="link" onClick={() => read(true)}>
        刷新状态
      </button>
    </div>
  );
}

// The machine's own network, from the last topology result.
function LocalNetwork() {
  const controller = useController();
  const [trace, setTrace] = useState<NetworkTraceDocument | null>(() => (controller.probe("trace")?.value as NetworkTraceDocument | undefined) ?? null);
  const [running, setRunning] = useState(false);
  const refresh = () => {
    setRunning(true);
    void direct("network_trace").then((r) => {
      setRunning(false);
      if (r.ok) {
        controller.putProbe("trace", "", r.value);
        setTrace(r.value);
      } else controller.showNotice(r.error || "网络检索未完成");
    });
  };
  const owner = [ownerText(trace?.proxy.owner), ownerConfigText(trace?.proxy.owner)].filter(Boolean).join(" · ");
  return (
    <Card title="本机网络" actions={<button type="button" disabled={running} onClick={refresh}>刷新当前网络</button>}>
      {trace ? (
        <dl className="facts">
          <dt>默认网关</dt>
          <dd>{trace.interface.gateway || "—"}</dd>
          <dt>本机使用的代理</dt>
          <dd>{trace.proxy.enabled ? [trace.proxy.server, owner].filter(Boolean).join(" · ") : "未使用"}</dd>
        </dl>
      ) : (
        <p className="muted">{running ? "正在检索…" : "尚未检索本机网络。"}</p>
      )}
    </Card>
  );
}
