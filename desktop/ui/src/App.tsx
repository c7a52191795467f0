import { Suspense, useEffect, useState } from "react";
import { Boundary, ViewFailure } from "./components/Boundaries";
import type { ActionName } from "./contract/actions";
import { Banners, Footer, NoticeToast, Sidebar, SidebarDivider, TopBar } from "./components/Frame";
import { ModalHost } from "./components/Modals";
import { ConfirmDialog, UpdatePromptDialog } from "./components/Prompts";
import { useController, usePage } from "./store";
import { viewFor } from "./views";

function CurrentView() {
  const { page } = usePage();
  const View = viewFor(page);
  return (
    <Suspense fallback={<p className="muted view-loading">正在加载…</p>}>
      <View />
    </Suspense>
  );
}

// When the first snapshot is on screen (milliseconds since 1970), once per load; the shell
// bench reads it beside the page's ready report, which waits for the bridge's next tick.
function useFirstDrawnMark(ready: boolean) {
  useEffect(() => {
    if (ready && window.__tarvelFirstDrawn === undefined) {
      window.__tarvelFirstDrawn = Math.round(performance.timeOrigin + performance.now());
    }
  }, [ready]);
}

function Frame() {
  const { page, sidebarWidth, ready } = usePage();
  useFirstDrawnMark(ready);
  return (
    <div className="app" style={{ gridTemplateColumns: `${sidebarWidth}px 6px minmax(0, 1fr)` }}>
      <Sidebar />
      <SidebarDivider />
      <main className="content">
        <TopBar />
        <Banners />
        <div className="view">
          {/* Keyed by page, so changing page clears a failed view. */}
          <Boundary key={page} fallback={(error, reset) => <ViewFailure error={error} onReload={reset} />}>
            <CurrentView />
          </Boundary>
        </div>
        <Footer />
      </main>
      <NoticeToast />
      <ModalHost />
      <ConfirmDialog />
      <UpdatePromptDialog />
    </div>
  );
}

const QUIT_QUESTION = "退出会停止全部链路，应用可能恢复直连。";

// Shown when the whole page failed: the user can still reload, stop every route or quit.
export function FailureScreen({ error }: { error: Error }) {
  const [result, setResult] = useState("");
  const [asking, setAsking] = useState(false);
  useEffect(() => {
    const onQuit = () => setAsking(true);
    window.addEventListener("tarvel-quit-request", onQuit);
    return () => window.removeEventListener("tarvel-quit-request", onQuit);
  }, []);
  const direct = (action: ActionName) => window.tarvel?.call(action, {}) ?? Promise.reject(new Error("桌面服务尚未连接"));
  const stopAll = () =>
    direct("stop").then(
      (reply) => setResult(reply.ok ? "链路已停止。" : reply.error || "操作失败"),
      (err: unknown) => setResult(err instanceof Error && err.message ? err.message : "操作失败"),
    );
  return (
    <div className="failure app-failure" role="alert">
      <h1>界面显示出错</h1>
      <p className="failure-text">{error.message}</p>
      <div className="failure-actions">
        <button type="button" onClick={() => window.location.reload()}>
          重新加载界面
        </button>
        <button type="button" onClick={() => void stopAll()}>
          停止全部链路
        </button>
        <button type="button" onClick={() => setAsking(true)}>
          退出 Tarvel
        </button>
      </div>
      {result ? <p role="status">{result}</p> : null}
      {asking ? (
        <div className="failure-confirm" role="dialog" aria-label="退出 Tarvel">
          <p>{QUIT_QUESTION}</p>
          <button type="button" onClick={() => setAsking(false)}>
            取消
          </button>
          <button type="button" className="primary" onClick={() => void direct("quit").catch(() => undefined)}>
            确认退出
          </button>
        </div>
      ) : null}
    </div>
  );
}

export function App() {
  const controller = useController();
  return (
    <Boundary onError={() => controller.markFailed()} fallback={(error) => <FailureScreen error={error} />}>
      <Frame />
    </Boundary>
  );
}
