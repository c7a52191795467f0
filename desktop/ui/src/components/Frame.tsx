import type { Snapshot } from "../bridge";
import { systemGuard } from "../domain/systemGuard";
import { useRef, type KeyboardEvent, type PointerEvent } from "react";
import { TUN_SWITCH_LABEL, pageBusy, can_stop, type TrafficSample } from "../controller";
import { chosenSource, testAllNames, usableNodes } from "../domain/nodes";
import { routesOf } from "../domain/routes";
import { formatBytes, obj, objects, text } from "../domain/values";
import { SIDEBAR_DEFAULT, SIDEBAR_MIN, THEMES, THEME_LABELS, isTheme, sidebarMax } from "../prefs";
import { PAGES, pageTitle } from "../pages";
import { useChecks, useController, usePage } from "../store";

export const CONNECTING = "正在连接本机桌面服务… 若长时间未连接，请查看 CMD 中的启动提示。";
export const LOST = "仍无法连接本机桌面服务。若 Tarvel 已退出或无响应，请重新打开。";
export const RECONNECTING = "与桌面服务的连接中断，正在重新连接…";

function badgeFor(id: string, snapshot: Snapshot, source: string): { count: number; title?: string } | null {
  if (id === "home") return { count: routesOf(snapshot).length };
  if (id === "proxy") {
    const sub = objects(snapshot.subscriptions).find((s) => text(s.id) === source);
    return { count: testAllNames(snapshot, source).length, title: `${sub ? text(sub.name) : "本地节点"} · 可选节点` };
  }
  return null;
}

export function Sidebar() {
  const controller = useController();
  const { page, snapshot, theme, traffic, nodeSource } = usePage();
  const source = chosenSource(snapshot, nodeSource);
  return (
    <aside className="sidebar">
      <div className="brand">Tarvel</div>
      <nav aria-label="页面">
        {PAGES.map((p) => {
          const badge = badgeFor(p.id, snapshot, source);
          return (
            <button
              key={p.id}
              type="button"
              className={p.id === page ? "nav-item active" : "nav-item"}
              aria-current={p.id === page ? "page" : undefined}
              onClick={() => controller.go(p.id)}
            >
              {p.title}
              {badge ? (
                <span className="badge" title={badge.title}>
                  {badge.count}
                </span>
              ) : null}
            </button>
          );
        })}
      </nav>
      {snapshot.running === true && snapshot.traffic ? <TrafficPanel traffic={obj(snapshot.traffic)} history={traffic} /> : null}
      <label className="field theme-field">
        <span>主题</span>
        <select value={theme} onChange={(e) => isTheme(e.target.value) && controller.pickTheme(e.target.value)}>
          {THEMES.map((t) => (
            <option key={t} value={t}>
              {THEME_LABELS[t]}
            </option>
          ))}
        </select>
      </label>
    </aside>
  );
}

function rate(value: unknown): string {
  return typeof value === "number" ? `${formatBytes(value)}/s` : "—";
}

// The last 60 samples as the page's own small SVG chart.
export function Sparkline({ samples }: { samples: TrafficSample[] }) {
  const last = samples.slice(-60);
  const max = Math.max(1, ...last.map((s) => Math.max(s.up, s.down)));
  const line = (pick: (s: TrafficSample) => number) =>
    last.map((s, i) => `${(i / 59) * 120},${30 - (pick(s) / max) * 28}`).join(" ");
  return (
    <svg className="sparkline" viewBox="0 0 120 32" width="120" height="32" role="img" aria-label="流量走势">
      <polyline points={line((s) => s.down)} fill="none" stroke="var(--accent)" strokeWidth="1.5" />
      <polyline points={line((s) => s.up)} fill="none" stroke="var(--ok)" strokeWidth="1.5" />
    </svg>
  );
}

function TrafficPanel({ traffic, history }: { traffic: Record<string, unknown>; history: TrafficSample[] }) {
  return (
    <section className="traffic" aria-label="流量">
      <div>↑ {rate(traffic.upload_rate)} · ↓ {rate(traffic.download_rate)}</div>
      <div className="muted">
        总计 ↑ {formatBytes(traffic.upload_total)} · ↓ {formatBytes(traffic.download_total)}
      </div>
      <Sparkline samples={history} />
    </section>
  );
}

// The divider between sidebar and content: drag, arrow keys (±8), Home, End, double click.
export function SidebarDivider() {
  const controller = useController();
  const { sidebarWidth } = usePage();
  const drag = useRef<{ x: number; width: number } | null>(null);
  const max = sidebarMax(window.innerWidth);
  const onKey = (e: KeyboardEvent) => {
    const moves: Record<string, number> = {
      ArrowLeft: sidebarWidth - 8,
      ArrowRight: sidebarWidth + 8,
      Home: SIDEBAR_MIN,
      End: max,
    };
    if (e.key in moves) {
      e.preventDefault();
      controller.setSidebarWidth(moves[e.key]);
    }
  };
  const onDown = (e: PointerEvent<HTMLDivElement>) => {
    drag.current = { x: e.clientX, width: sidebarWidth };
    e.currentTarget.setPointerCapture?.(e.pointerId);
  };
  const onMove = (e: PointerEvent) => {
    if (drag.current) controller.setSidebarWidth(drag.current.width + e.clientX - drag.current.x);
  };
  const onUp = () => {
    drag.current = null;
  };
  return (
    <div
      className="sidebar-divider"
      role="separator"
      aria-orientation="vertical"
      aria-label="调整侧栏宽度"
      aria-valuemin={SIDEBAR_MIN}
      aria-valuemax={max}
      aria-valuenow={sidebarWidth}
      tabIndex={0}
      onKeyDown={onKey}
      onDoubleClick={() => controller.setSidebarWidth(SIDEBAR_DEFAULT)}
      onPointerDown={onDown}
      onPointerMove={onMove}
      onPointerUp={onUp}
      onPointerCancel={onUp}
    />
  );
}

export function TopBar() {
  const controller = useController();
  const state = usePage();
  const checks = useChecks();
  const { page, snapshot, ready } = state;
  const working = pageBusy(state) || snapshot.checking === true || checks.running !== "" || state.slots.checking !== "";
  return (
    <header className="topbar">
      <h1>{pageTitle(page)}</h1>
      {page === "home" ? (
        <button type="button" className="link" onClick={() => controller.go("trace")}>
          查看网络拓扑
        </button>
      ) : null}
      {page === "trace" ? (
        <button type="button" className="link" onClick={() => controller.go("home")}>
          返回网络总览
        </button>
      ) : null}
      <span className="spacer" />
      {working ? <span className="working">正在处理</span> : null}
      {ready ? <TunSwitch /> : null}
      <MasterSwitch />
    </header>
  );
}

function TunSwitch() {
  const controller = useController();
  const { snapshot } = usePage();
  const guard = systemGuard(snapshot);
  const on = snapshot.capture_active === true || guard.installed === true || guard.active === true;
  const tip =
    text(guard.wfp_error) ||
    text(guard.error) ||
    (guard.active === true && guard.wfp === true && typeof guard.wfp_apps === "number" ? `已保护 ${guard.wfp_apps} 个程序路径` : "全机 TUN 接管，链路断开时自动熔断");
  return (
    <label className="switch" title={tip}>
      <input
        type="checkbox"
        role="switch"
        aria-label={TUN_SWITCH_LABEL}
        checked={on}
        onChange={() =>
          void (on
            ? controller.run("exit_guard", { enabled: false, tun: true })
            : controller.run("prepare_guard_service", { enable_after_update: true, tun: true }))
        }
      />
      <span>{TUN_SWITCH_LABEL}</span>
    </label>
  );
}

export function MasterSwitch() {
  const controller = useController();
  const state = usePage();
  const { snapshot, ready } = state;
  const undetermined = snapshot.running === true && snapshot.system_proxy_unavailable === true;
  const on = snapshot.running === true && typeof snapshot.system_proxy === "string" && snapshot.system_proxy !== "";
  const enabled = !undetermined && (on ? can_stop(state) : ready && !pageBusy(state));
  const label = undetermined ? "系统代理 · 状态待确认" : "系统代理";
  const toggle = () => {
    if (on) return void controller.run("system_proxy", { enabled: false });
    if (routesOf(snapshot).length > 0) return void controller.run("system_proxy", { enabled: true });
    controller.openModal(usableNodes(snapshot).length ? { kind: "route", first: true } : { kind: "subscription", first: true });
  };
  return (
    <label className={undetermined ? "switch undetermined" : "switch"}>
      <input
        type="checkbox"
        role="switch"
        aria-label={label}
        aria-checked={undetermined ? "mixed" : on}
        checked={on}
        disabled={!enabled}
        onChange={toggle}
      />
      <span>{label}</span>
    </label>
  );
}

export function Banners() {
  const controller = useController();
  const { ready, connection, error, snapshot } = usePage();
  const banners = [];
  if (!ready) banners.push(<div key="connecting" className="banner info" role="status">{CONNECTING}</div>);
  if (connection === "lost") banners.push(<div key="lost" className="banner bad" role="alert">{LOST}</div>);
  else if (connection === "reconnecting" && ready)
    banners.push(<div key="reconnecting" className="banner warn" role="status">{RECONNECTING}</div>);
  if (error)
    banners.push(
      <div key="error" className="banner bad" role="alert">
        <span className="banner-text">{error}</span>
        <button type="button" className="banner-close" aria-label="关闭错误提示" onClick={() => controller.clearError()}>
          ×
        </button>
      </div>,
    );
  if (ready && snapshot.core_available === false) {
    const path = typeof snapshot.core_path === "string" ? snapshot.core_path : "";
    banners.push(
      <div key="core" className="banner warn" role="status">
        未找到本平台的代理核心程序{path ? `（${path}）` : ""}。请把 Mihomo 核心放到该位置，或重新构建以取回核心程序。
      </div>,
    );
  }
  return banners.length ? <div className="banners">{banners}</div> : null;
}

export function footerVersion(version: unknown, platform: string): string {
  return `Tarvel ${typeof version === "string" && version ? version : "预览版"} · ${platform}`;
}

export function Footer() {
  const controller = useController();
  const { snapshot } = usePage();
  const message = typeof snapshot.message === "string" ? snapshot.message : "";
  return (
    <footer className="foot">
      <span className="foot-message">{message}</span>
      <span className="foot-version">{footerVersion(snapshot.version, controller.platform())}</span>
    </footer>
  );
}

export function NoticeToast() {
  const { notice } = usePage();
  if (!notice || notice.inDialog) return null;
  return (
    <div className="notice toast" role="status">
      {notice.text}
    </div>
  );
}
