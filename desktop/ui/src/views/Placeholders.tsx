import { Suspense, lazy, useState } from "react";
import antigravityIcon from "../assets/antigravity.svg";
import { THEMES, THEME_LABELS, isTheme } from "../prefs";
import { useController, usePage } from "../store";

// The exit security monitor is fetched only when the user first opens it.
const ExitMonitor = lazy(() => import("./exit-monitor"));

interface RouteItem {
  name?: unknown;
  port?: unknown;
}

export function HomeView() {
  const { snapshot } = usePage();
  const routes = snapshot.routes as RouteItem[];
  return (
    <section className="card">
      <h2>链路</h2>
      {routes.length === 0 ? <p className="muted">还没有链路。</p> : null}
      <ul className="plain-list">
        {routes.map((r, i) => (
          <li key={i}>
            {String(r.name ?? "")}
            {r.port !== undefined ? <span className="muted"> · {String(r.port)}</span> : null}
          </li>
        ))}
      </ul>
    </section>
  );
}

export function AppsView() {
  return (
    <section className="card">
      <h2>AI 客户端</h2>
      <p className="client-row">
        <img src={antigravityIcon} alt="" width={20} height={20} /> Antigravity
      </p>
    </section>
  );
}

export function ChecksView() {
  const [open, setOpen] = useState(false);
  return (
    <section className="card">
      <button type="button" onClick={() => setOpen((v) => !v)}>
        {open ? "收起环境与出口诊断" : "展开环境与出口诊断"}
      </button>
      {open ? (
        <Suspense fallback={<p className="muted">正在加载…</p>}>
          <ExitMonitor />
        </Suspense>
      ) : null}
    </section>
  );
}

export function SupportView() {
  const controller = useController();
  const { theme } = usePage();
  return (
    <section className="card">
      <label className="field">
        <span>界面主题</span>
        <select value={theme} onChange={(e) => isTheme(e.target.value) && controller.pickTheme(e.target.value)}>
          {THEMES.map((t) => (
            <option key={t} value={t}>
              {THEME_LABELS[t]}
            </option>
          ))}
        </select>
      </label>
    </section>
  );
}

export function EmptyView() {
  return <section className="card muted">此页面的内容正在准备。</section>;
}
