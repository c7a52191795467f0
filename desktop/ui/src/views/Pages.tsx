import { useEffect, useState } from "react";
import antigravityIcon from "../assets/antigravity.svg";
import { routeProbeDomains } from "../domain/probeDomains";
import { PRESETS, RULE_KINDS, categoryNameError, draftKey, newRule, routingDraft, saveRoutingPayload, type RoutingDraft } from "../domain/routing";
import { routesOf } from "../domain/routes";
import { supportWords } from "../domain/supportWords";
import { usableNodes } from "../domain/nodes";
import { RESTART_NOTE } from "../components/Dialogs";
import { measuredText, ownerConfigText, ownerText } from "../domain/trace";
import { formatTime, obj, objects, text, type Obj } from "../domain/values";
import { BUILD_ID } from "../build";
import type { NetworkTraceDocument, PortsDocument, RouteExitDetailsDocument, RouteProbeDocument, RouteProbeItemDocument } from "../contract/actions";
import { pageBusy } from "../controller";
import { useController, usePage } from "../store";
import { CLIENTS, Card, direct } from "./common";

export { EnvironmentView } from "./LocalClaude";

export function RoutingView() {
  const controller = useController();
  const { snapshot, focus } = usePage();
  const [draft, setDraft] = useState<RoutingDraft>(() => routingDraft(snapshot));
  // A draft belongs to one profile and one settings version; a new version starts a new draft.
  const current = draft.key === draftKey(snapshot) ? draft : routingDraft(snapshot);
  const update = (patch: Partial<RoutingDraft>) => setDraft({ ...current, ...patch });
  const [category, setCategory] = useState(focus || "claude");
  const [editing, setEditing] = useState<{ index: number; rule: Obj } | null>(null);
  const [rename, setRename] = useState<{ id: string; name: string } | null>(null);
  const sr = obj(snapshot.smart_routing);
  const routes = routesOf(snapshot);
  const indexed = current.rules.map((rule, index) => ({ rule, index })).filter((x) => text(x.rule.category) === category);
  const saveRule = () => {
    if (!editing) return;
    const rule = { ...editing.rule, value: text(editing.rule.value).trim() };
    if (!rule.value) return controller.showNotice("请填写规则内容。");
    const rules = [...current.rules];
    if (editing.index < 0) rules.unshift(rule);
    else rules[editing.index] = rule;
    update({ rules });
    setEditing(null);
  };
  const move = (index: number) => {
    const prev = indexed.map((x) => x.index).filter((i) => i < index).pop();
    if (prev === undefined) return;
    const rules = [...current.rules];
    [rules[prev], rules[index]] = [rules[index], rules[prev]];
    update({ rules });
  };
  return (
    <>
      <Card title="分流入口">
        <p>
          统一端口 {String(current.port ?? 7900)} · HTTP / SOCKS5 · {sr.enabled === true ? "已启用" : "未启用"}
          {snapshot.system_proxy_enabled === false ? " · 系统代理不指向入口" : ""}
        </p>
        <label className="form-field">
          <span>统一端口</span>
          <input inputMode="numeric" value={String(current.port ?? 7900)} onChange={(e) => update({ port: Number(e.target.value) || e.target.value, changed: { ...current.changed } })} />
        </label>
        <p className="muted">未命中自定义规则时，国内和局域网直连，国外走总览中选中的链路。</p>
      </Card>
      <Card
        title="规则分类"
        actions={
          <>
            <button type="button" onClick={() => update({ categories: [...current.categories, { id: `custom-${crypto.randomUUID()}`, name: `新分类 ${current.categories.length + 1}`, enabled: true }] })}>新增分类</button>
            <button type="button" className="primary" onClick={() => void controller.run("save_routing", saveRoutingPayload(current))}>保存分流规则</button>
          </>
        }
      >
        <div className="row wrap">
          {current.categories.map((c) => (
            <span key={c.id} className="category">
              <button type="button" className={c.id === category ? "tab active" : "tab"} onClick={() => setCategory(c.id)}>
                {c.name}
                {c.enabled ? "" : "（关闭）"}
              </button>
              <input
                type="checkbox"
                aria-label={`启用 ${c.name}`}
                checked={c.enabled}
                onChange={(e) => update({ categories: current.categories.map((x) => (x.id === c.id ? { ...x, enabled: e.target.checked } : x)) })}
              />
            </span>
          ))}
        </div>
        <div className="row">
          <button type="button" onClick={() => setRename({ id: category, name: current.categories.find((c) => c.id === category)?.name ?? "" })}>重命名</button>
          {category.startsWith("custom-") ? (
            <button type="button" onClick={() => (update({ categories: current.categories.filter((c) => c.id !== category), rules: current.rules.filter((r) => r.category !== category) }), setCategory("claude"))}>删除分类</button>
          ) : null}
          <button type="button" onClick={() => setEditing({ index: -1, rule: newRule(snapshot, category) })}>添加规则</button>
        </div>
        {rename ? (
          <div className="row">
            <input aria-label="分类名称" value={rename.name} onChange={(e) => setRename({ ...rename, name: e.target.value })} />
            <button
              type="button"
              onClick={() => {
                const error = categoryNameError(current, rename.id, rename.name);
                if (error) return controller.showNotice(error);
                update({ categories: current.categories.map((c) => (c.id === rename.id ? { ...c, name: rename.name.trim() } : c)) });
                setRename(null);
              }}
            >
              确定
            </button>
          </div>
        ) : null}
        {editing ? (
          <div className="rule-form">
            <select aria-label="规则类型" value={text(editing.rule.kind)} onChange={(e) => setEditing({ ...editing, rule: { ...editing.rule, kind: e.target.value } })}>
              {RULE_KINDS.map(([k, label]) => <option key={k} value={k}>{label}</option>)}
            </select>
            <input aria-label="规则内容" value={text(editing.rule.value)} onChange={(e) => setEditing({ ...editing, rule: { ...editing.rule, value: e.target.value } })} />
            <select aria-label="规则分类" value={text(editing.rule.category)} onChange={(e) => setEditing({ ...editing, rule: { ...editing.rule, category: e.target.value } })}>
              {current.categories.map((c) => <option key={c.id} value={c.id}>{c.name}</option>)}
            </select>
            <select aria-label="去向" value={text(editing.rule.target)} onChange={(e) => setEditing({ ...editing, rule: { ...editing.rule, target: e.target.value } })}>
              <option value="REJECT">阻断</option>
              <option value="DIRECT">直连</option>
              {routes.map((r) => <option key={text(r.name)} value={text(r.name)}>链路 · {text(r.name)}</option>)}
            </select>
            <button type="button" onClick={saveRule}>保存规则</button>
            <button type="button" onClick={() => setEditing(null)}>取消</button>
          </div>
        ) : null}
        <ol className="plain-list">
          {indexed.map(({ rule, index }) => (
            <li key={index} className="rule-row">
              {RULE_KINDS.find(([k]) => k === rule.kind)?.[1] ?? text(rule.kind)} {text(rule.value)} → {rule.target === "REJECT" ? "阻断" : rule.target === "DIRECT" ? "直连" : text(rule.target)}
              <button type="button" onClick={() => move(index)}>上移</button>
              <button type="button" onClick={() => setEditing({ index, rule })}>编辑</button>
              <button type="button" onClick={() => update({ rules: current.rules.filter((_, i) => i !== index) })}>删除</button>
            </li>
          ))}
        </ol>
        {indexed.length === 0 ? <p className="muted">此分类还没有规则。</p> : null}
        {(PRESETS[category] ?? []).map((p) => (
          <div key={p.name} className="row">
            <span>{p.name}</span> <span className="muted">{p.domains.join("、")}</span>
            <button
              type="button"
              onClick={() =>
                update({ rules: [...p.domains.map((value) => ({ ...newRule(snapshot, category), value })), ...current.rules] })
              }
            >
              添加到顶部
            </button>
          </div>
        ))}
      </Card>
    </>
  );
}

const MODES: Record<string, string> = { claude: "CLI（Claude Code）", chatgpt: "CLI（Codex）", antigravity: "CLI（agy）" };

export function AppsView() {
  const controller = useController();
  const { snapshot } = usePage();
  const modes = obj(snapshot.client_launch_modes);
  const routes = routesOf(snapshot);
  const restartNote = snapshot.running === true && snapshot.capture_active === true ? "；内核会重新启动，现有连接会中断。" : "";
  return (
    <>
      <Card title="AI 客户端">
        {CLIENTS.map(([id, label]) => (
          <label key={id} className="field client-row">
            {id === "antigravity" ? <img src={antigravityIcon} alt="" width={20} height={20} /> : null}
            <span>{label}</span>
            <select aria-label={`${label} 启动方式`} value={text(modes[id]) || "desktop"} onChange={(e) => void controller.run("client_launch_mode", { client: id, mode: e.target.value })}>
              <option value="desktop">桌面版</option>
              <option value="cli">{MODES[id]}</option>
              <option value="web">网页版</option>
            </select>
          </label>
        ))}
      </Card>
      <Card
        title="应用绑定"
        actions={
          <button
            type="button"
            onClick={() => {
              if (routes.length) controller.openModal({ kind: "binding" });
              else {
                controller.showNotice("先创建一条链路，再为应用指定链路。");
                controller.openModal(usableNodes(snapshot).length ? { kind: "route" } : { kind: "import", first: true });
              }
            }}
          >
            添加绑定
          </button>
        }
      >
        <ul className="plain-list">
          {objects(snapshot.bindings).map((b) => {
            const process = text(b.process);
            return (
              <li key={process}>
                {process} → {text(b.route)}
                {snapshot.capture_active === true ? <button type="button" onClick={() => void controller.run("verify_binding", { process })}>核验连接</button> : null}
                <button type="button" onClick={() => controller.ask({ title: "移除应用绑定？", text: `移除「${process}」的绑定${restartNote}`, label: "移除", action: "delete_binding", payload: { process } })}>移除</button>
              </li>
            );
          })}
        </ul>
      </Card>
      <Card title="链路代理地址">
        <ul className="plain-list">
          {routes.map((r) => {
            const name = text(r.name);
            return (
              <li key={name}>
                {name} · 127.0.0.1:{String(r.port ?? "")}
                <button type="button" onClick={() => controller.openModal({ kind: "route", name })}>编辑</button>
                <button
                  type="button"
                  onClick={() => controller.ask({ title: "删除链路？", text: `删除「${name}」；节点资源会保留。${snapshot.running === true ? RESTART_NOTE : ""}`, label: "删除", action: "delete_route", payload: { name } })}
                >
                  删除
                </button>
              </li>
            );
          })}
        </ul>
      </Card>
    </>
  );
}

export function SupportView() {
  const controller = useController();
  const { snapshot } = usePage();
  const [port, setPort] = useState("");
  const [ports, setPorts] = useState<PortsDocument | null>(null);
  const profiles = objects(snapshot.profiles);
  const recommended = obj(snapshot.recommended_update);
  return (
    <>
      <Card title="常规">
        <label className="field">
          <input type="checkbox" disabled={snapshot.autostart === null} checked={snapshot.autostart === true} onChange={(e) => void controller.run("set_autostart", { enabled: e.target.checked })} />
          开机自启动{snapshot.autostart === null ? supportWords(controller.platform()).autostartUnreadable : ""}
        </label>
        <label className="field">
          <input type="checkbox" checked={snapshot.monitor !== false} onChange={(e) => void controller.run("monitor", { enabled: e.target.checked })} />
          链路监控：运行时每 60 秒经链路探测出口，不回退直连；内核崩溃 10 分钟内最多自动重启 3 次。
        </label>
        <label className="field">
          <input type="checkbox" checked={snapshot.auto_refresh_subscriptions !== false} onChange={(e) => void controller.run("set_auto_refresh_subscriptions", { enabled: e.target.checked })} />
          自动更新订阅：每 12 小时检查一次。影响当前连接的更新需手动应用。
        </label>
        <div className="row wrap">
          {profiles.map((p) => (
            <button key={text(p.id)} type="button" className={p.id === snapshot.active_profile ? "tab active" : "tab"} onClick={() => controller.ask({ title: "切换网络方案？", text: `切换到「${text(p.name)}」。${snapshot.running === true ? "运行中的链路会先停止，再启动该方案的链路。" : ""}`, label: "切换", action: "switch_profile", payload: { id: p.id } })}>
              {text(p.name)}
            </button>
          ))}
          <button type="button" onClick={() => controller.openModal({ kind: "profile" })}>保存为新方案</button>
          {profiles.some((p) => p.id === snapshot.active_profile) ? (
            <button
              type="button"
              onClick={() => controller.ask({ title: "删除方案？", text: "删除当前网络方案，链路和节点不受影响。", label: "删除", action: "delete_profile", payload: { id: snapshot.active_profile } })}
            >
              删除当前方案
            </button>
          ) : null}
        </div>
        <div className="row">
          <button type="button" onClick={() => controller.openModal({ kind: "transfer-export" })}>导出完整配置</button>
          <button
            type="button"
            onClick={() =>
              void controller.run("import_settings_transfer", { step: "pick" }).then((v) => {
                if (typeof v === "object" && "token" in v && v.token) controller.openModal({ kind: "transfer-import", token: v.token });
              })
            }
          >
            导入完整配置
          </button>
        </div>
      </Card>
      <Card title="诊断与排障">
        <div className="row wrap">
          <button type="button" onClick={() => void controller.run("export")}>导出诊断包</button>
          <button type="button" onClick={() => controller.openModal({ kind: "diagnostics" })}>发送诊断包给支持</button>
          <button type="button" onClick={() => void controller.run("folder", { kind: "logs" })}>日志目录</button>
          <button type="button" onClick={() => (controller.go("activity"), controller.setTab("activityTab", "logs"))}>查看日志</button>
        </div>
        <div className="row">
          <input aria-label="端口" value={port} onChange={(e) => setPort(e.target.value)} placeholder="例如 7901" />
          <button
            type="button"
            onClick={() =>
              void controller.run("ports", { port }).then((v) => {
                if (v !== false) setPorts(v);
              })
            }
          >
            检查端口
          </button>
        </div>
        {ports ? <PortOwners checked={ports} /> : null}
      </Card>
      <Card title="软件更新">
        <p>当前版本 {text(snapshot.version) || "预览版"}</p>
        <ReadyRelease />
        <label className="field">
          <input type="checkbox" checked={snapshot.auto_software_updates !== false} onChange={(e) => void controller.run("set_auto_software_updates", { enabled: e.target.checked })} />
          自动软件更新
        </label>
        <div className="row">
          <button type="button" onClick={() => void controller.run("check_update")}>检查在线更新</button>
          {recommended.available === true && recommended.staged !== true && text(recommended.version) !== text(snapshot.version) ? (
            <button type="button" onClick={() => void controller.run("stage_update", { version: obj(snapshot.recommended_update).version })}>下载更新</button>
          ) : null}
          <button type="button" onClick={() => controller.ask({ title: "回滚上一发行版本？", text: "将回到上一版本并重启 Tarvel。", label: "回滚", action: "rollback_update" })}>回滚上一版本</button>
        </div>
      </Card>
      <Card title="关于">
        <p>
          数据目录 {text(snapshot.home)} <button type="button" onClick={() => void controller.run("folder")}>打开</button>
        </p>
        <p className="muted">{supportWords(controller.platform()).secretsNote}</p>
        <p className="muted">
          Tarvel {text(snapshot.version) || "预览版"} · 界面 {BUILD_ID}
        </p>
        <button type="button" onClick={() => controller.ask({ title: "退出 Tarvel？", text: snapshot.running === true ? "退出会停止全部链路，应用可能恢复直连。" : "关闭桌面程序和托盘图标。", label: "退出", action: "quit", payload: {}, stops: true })}>
          退出程序
        </button>
      </Card>
    </>
  );
}

// Each checked port with the programs listening on it, or marked free when nobody listens.
function PortOwners({ checked }: { checked: PortsDocument }) {
  return (
    <table className="grid" aria-label="端口占用">
      <thead>
        <tr>
          <th>端口</th>
          <th>地址</th>
          <th>进程</th>
          <th>PID</th>
        </tr>
      </thead>
      <tbody>
        {checked.ports.flatMap((port) => {
          const listeners = checked.listeners.filter((l) => l.port === port);
          if (!listeners.length) {
            return [
              <tr key={port}>
                <td>{port}</td>
                <td colSpan={3}>空闲 · 未发现 TCP 监听（仍可能受系统保留端口限制）</td>
              </tr>,
            ];
          }
          return listeners.map((l) => (
            <tr key={`${port} ${l.address} ${l.pid}`}>
              <td>{port}</td>
              <td>{l.address}</td>
              <td>{l.process}</td>
              <td>{l.pid}</td>
            </tr>
          ));
        })}
      </tbody>
    </table>
  );
}

// A release that is already on this machine: a staged download installs with apply_update, a
// changed program file asks for the restart again, however often its prompt was declined.
function ReadyRelease() {
  const controller = useController();
  const state = usePage();
  const { snapshot } = state;
  const recommended = obj(snapshot.recommended_update);
  const version = text(recommended.version);
  const staged = recommended.available === true && recommended.staged === true && version !== "";
  const local = controller.localUpdateKey() !== "";
  if (!staged && !local) return null;
  return (
    <div className="row ready-release">
      <strong>本机新版已就绪{staged ? ` ${version}` : ""}</strong>
      {staged ? (
        <button type="button" className="primary" disabled={pageBusy(state)} onClick={() => void controller.run("apply_update", { version })}>
          安装更新
        </button>
      ) : (
        <button type="button" className="primary" disabled={pageBusy(state) || state.prompt !== null} onClick={() => controller.showLocalPrompt()}>
          重启以更新
        </button>
      )}
    </div>
  );
}

function TraceFacts({ trace }: { trace: NetworkTraceDocument }) {
  const iface = trace.interface;
  const proxy = trace.proxy;
  const owner = ownerText(proxy.owner);
  const config = ownerConfigText(proxy.owner);
  return (
    <dl className="facts">
      <dt>默认网卡</dt>
      <dd>{[iface.name, iface.address].filter(Boolean).join(" · ") || "—"}</dd>
      <dt>网关</dt>
      <dd>{iface.gateway || "—"}</dd>
      <dt>TUN 网卡</dt>
      <dd>{trace.tuns.length ? trace.tuns.map((t) => [t.name, t.address, t.tarvel ? "Tarvel" : ""].filter(Boolean).join(" · ")).join("；") : "无"}</dd>
      <dt>系统代理</dt>
      <dd>{proxy.enabled ? proxy.server || proxy.pac || "—" : proxy.error || "未使用"}</dd>
      {owner ? (
        <>
          <dt>代理程序</dt>
          <dd>
            {owner}
            {config ? <span className="muted"> · {config}</span> : null}
          </dd>
        </>
      ) : null}
      <dt>直连公网 IP</dt>
      <dd>{measuredText(trace.direct)}</dd>
      {trace.via_proxy !== undefined ? (
        <>
          <dt>经代理公网 IP</dt>
          <dd>{measuredText(trace.via_proxy)}</dd>
        </>
      ) : null}
    </dl>
  );
}

// The machine's route table as the trace read it, default routes first.
function SystemRoutes({ routes }: { routes: NetworkTraceDocument["system_routes"] }) {
  return (
    <Card title="系统路由">
      {routes.length ? (
        <table className="grid">
          <thead>
            <tr>
              <th>目标</th>
              <th>网关</th>
              <th>网卡</th>
              <th>跃点数</th>
            </tr>
          </thead>
          <tbody>
            {routes.map((r, i) => {
              const isDefault = r.destination === "0.0.0.0/0" || r.destination === "::/0";
              return (
                <tr key={i}>
                  <td>{isDefault ? `${r.destination}（默认）` : r.destination}</td>
                  <td>{r.gateway || "在链路上"}</td>
                  <td>{r.interface || "—"}</td>
                  <td>{String(r.metric)}</td>
                </tr>
              );
            })}
          </tbody>
        </table>
      ) : (
        <p className="muted">未读取到系统路由。</p>
      )}
    </Card>
  );
}

// A trace and what was measured for it: the route probe and the routes' exit details run once
// per trace (the probe also once per smart-routing settings), kept beside the trace in the
// page's probe cache so that they stay with it when the page is opened again.
function traceKey(trace: NetworkTraceDocument): string {
  return String(trace.checked_at);
}

function useTraceExtras(trace: NetworkTraceDocument | null) {
  const controller = useController();
  const { snapshot } = usePage();
  const [, redraw] = useState(0);
  const key = trace ? traceKey(trace) : "";
  const domains = routeProbeDomains(snapshot.smart_routing);
  const probeKey = `${key}\n${JSON.stringify(domains)}`;
  const live = trace?.proxy.owner?.live?.ok === true;
  const addresses = Object.fromEntries(
    routesOf(snapshot)
      .map((r) => [text(r.name), text(obj(obj(snapshot.health)[text(r.name)]).ip)])
      .filter(([, ip]) => ip),
  );
  const wantDetails = trace !== null && snapshot.running === true && Object.keys(addresses).length > 0;
  useEffect(() => {
    if (!trace) return;
    if (wantDetails && controller.peekProbe("trace-details")?.key !== key) {
      controller.putProbe("trace-details", key, null);
      void direct("route_exit_details", { addresses }).then((r) => {
        if (controller.peekProbe("trace-details")?.key !== key) return;
        controller.putProbe("trace-details", key, r.ok ? { details: r.value } : { error: "检测失败" });
        redraw((n) => n + 1);
      });
    }
    if (live && controller.peekProbe("trace-probe")?.key !== probeKey) {
      controller.putProbe("trace-probe", probeKey, null);
      const direct_ip = trace.direct.ok ? (trace.direct.ip ?? "") : "";
      const proxy_ip = trace.via_proxy?.ok ? (trace.via_proxy.ip ?? "") : "";
      void direct("route_probe", { domains, direct_ip, proxy_ip }).then((r) => {
        if (controller.peekProbe("trace-probe")?.key !== probeKey) return;
        controller.putProbe("trace-probe", probeKey, r.ok ? r.value : null);
        redraw((n) => n + 1);
      });
    }
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [key, probeKey, live, wantDetails]);
  const detailsEntry = controller.peekProbe("trace-details");
  const probeEntry = controller.peekProbe("trace-probe");
  const measured = detailsEntry?.key === key ? (detailsEntry.value as { details?: RouteExitDetailsDocument; error?: string } | null) : null;
  return {
    details: measured?.details ?? null,
    detailsError: measured?.error ?? "",
    probe: probeEntry?.key === probeKey ? ((probeEntry.value as RouteProbeDocument | null) ?? null) : null,
  };
}

// Where the location service places a route's exit, and whose network it is.
function ExitPlace({ details }: { details: RouteExitDetailsDocument[string] | undefined }) {
  const place = [details?.location || details?.country_code, details?.operator].filter(Boolean).join(" · ");
  return place ? <span className="muted"> · {place}</span> : null;
}

const ROUTE_VERDICTS: Record<RouteProbeItemDocument["route"], [string, string]> = {
  direct: ["直连", "ok"],
  proxy: ["经代理", "ok"],
  split: ["分流到其他出口", "warn"],
  failed: ["未连通", "bad"],
  unknown: ["未能判定", "unknown"],
};

// Where each probed site's traffic went: the verdict, the exit the site saw, and how the proxy
// core says it routed the connection.
export function RouteProbeCard({ probe }: { probe: RouteProbeDocument }) {
  return (
    <Card title="分流路径">
      <table className="grid" aria-label="分流路径">
        <thead>
          <tr>
            <th>域名</th>
            <th>去向</th>
            <th>出口</th>
            <th>代理规则</th>
          </tr>
        </thead>
        <tbody>
          {probe.results.map((item) => {
            const [word, tone] = ROUTE_VERDICTS[item.route] ?? [item.route, "unknown"];
            const exit = item.ok ? [item.ip, item.loc, item.colo].filter(Boolean).join(" · ") || "—" : item.error || "—";
            const clash = item.clash;
            const rule = clash ? [[clash.rule, clash.payload].filter(Boolean).join(" "), (clash.path.length ? clash.path : clash.chain).join(" → ")].filter(Boolean).join(" · ") : "";
            return (
              <tr key={item.host}>
                <td>{item.host}</td>
                <td className={`tone-${tone}`}>{word}</td>
                <td>{exit}</td>
                <td>{rule || "—"}</td>
              </tr>
            );
          })}
        </tbody>
      </table>
    </Card>
  );
}

export function TraceView() {
  const controller = useController();
  const { snapshot } = usePage();
  // The trace lives in the page's probe cache, which drops it when the routes stop being active.
  const trace = (controller.probe("trace")?.value as NetworkTraceDocument | undefined) ?? null;
  const [, redraw] = useState(0);
  const [error, setError] = useState("");
  const [running, setRunning] = useState(false);
  const { probe, details, detailsError } = useTraceExtras(trace);
  const load = () => {
    if (running) return;
    setRunning(true);
    void direct("network_trace").then((r) => {
      setRunning(false);
      if (r.ok) {
        controller.putProbe("trace", "", r.value);
        setError("");
        redraw((n) => n + 1);
      } else setError(r.error || "网络检索未完成");
    });
  };
  useEffect(() => {
    const last = trace?.checked_at;
    if (typeof last !== "number" || Date.now() / 1000 - last > 60) load();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
  return (
    <>
      <Card title="本机网络" actions={<button type="button" disabled={running} onClick={load}>重新检索</button>}>
        {error ? <div className="banner bad">{error}</div> : null}
        {trace ? <TraceFacts trace={trace} /> : <p className="muted">{running ? "正在检索…" : "—"}</p>}
      </Card>
      {trace ? <SystemRoutes routes={trace.system_routes} /> : null}
      <Card title="Tarvel 链路" actions={detailsError ? <span className="tone-bad">{detailsError}</span> : undefined}>
        <ul className="plain-list">
          {routesOf(snapshot).map((r) => (
            <li key={text(r.name)}>
              {text(r.name)} · {text(obj(obj(snapshot.health)[text(r.name)]).ip) || "—"}
              <ExitPlace details={details?.[text(r.name)]} />
            </li>
          ))}
        </ul>
      </Card>
      {probe ? <RouteProbeCard probe={probe} /> : null}
      <Card>
        <button type="button" onClick={() => controller.openModal({ kind: "template-export", proxy: trace?.proxy.owner?.live?.ok === true })}>导出网络模板</button>
        <button type="button" onClick={() => void direct("proxy_access", { enabled: true }).then((r) => (r.ok ? load() : controller.showNotice("授权失败")))}>授权读取代理软件</button>
        <p className="muted">公网出口为检测站实际看到的地址，城市为 IP 归属地估算。{trace?.checked_at ? ` 检索于 ${formatTime(trace.checked_at)}` : ""}</p>
      </Card>
    </>
  );
}
