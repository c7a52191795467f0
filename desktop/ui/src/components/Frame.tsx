import { useRef, type KeyboardEvent, type PointerEvent } from "react";
import { SIDEBAR_DEFAULT, SIDEBAR_MIN, sidebarMax } from "../prefs";
import { PAGES, pageTitle } from "../pages";
import { useController, usePage } from "../store";

export const CONNECTING = "正在连接本机桌面服务… 若长时间未连接，请查看 CMD 中的启动提示。";
export const LOST = "仍无法连接本机桌面服务。若 Tarvel 已退出或无响应，请重新打开。";
export const RECONNECTING = "与桌面服务的连接中断，正在重新连接…";

export function Sidebar() {
  const controller = useController();
  const { page } = usePage();
  return (
    <aside className="sidebar">
      <div className="brand">Tarvel</div>
      <nav aria-label="页面">
        {PAGES.map((p) => (
          <button
            key={p.id}
            type="button"
            className={p.id === page ? "nav-item active" : "nav-item"}
            aria-current={p.id === page ? "page" : undefined}
            onClick={() => controller.go(p.id)}
          >
            {p.title}
          </button>
        ))}
      </nav>
    </aside>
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
  const { page } = usePage();
  return (
    <header className="topbar">
      <h1>{pageTitle(page)}</h1>
    </header>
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

export function footerVersion(version: unknown): string {
  return `Tarvel ${typeof version === "string" && version ? version : "预览版"} · Windows`;
}

export function Footer() {
  const { snapshot } = usePage();
  const message = typeof snapshot.message === "string" ? snapshot.message : "";
  return (
    <footer className="foot">
      <span className="foot-message">{message}</span>
      <span className="foot-version">{footerVersion(snapshot.version)}</span>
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
