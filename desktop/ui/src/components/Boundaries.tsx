import { Component, type ErrorInfo, type ReactNode } from "react";

interface BoundaryProps {
  fallback: (error: Error, reset: () => void) => ReactNode;
  onError?: (error: Error, info: ErrorInfo) => void;
  children: ReactNode;
}

interface BoundaryState {
  error: Error | null;
}

// Catches a render failure below it; the root's error callbacks write the console record.
export class Boundary extends Component<BoundaryProps, BoundaryState> {
  state: BoundaryState = { error: null };

  static getDerivedStateFromError(error: unknown): BoundaryState {
    return { error: error instanceof Error ? error : new Error(String(error)) };
  }

  componentDidCatch(error: Error, info: ErrorInfo): void {
    this.props.onError?.(error, info);
  }

  reset = () => this.setState({ error: null });

  render(): ReactNode {
    return this.state.error ? this.props.fallback(this.state.error, this.reset) : this.props.children;
  }
}

export function ViewFailure({ error, onReload }: { error: Error; onReload: () => void }) {
  return (
    <section className="failure view-failure" role="alert">
      <h2>此页面显示出错</h2>
      <p className="failure-text">{error.message}</p>
      <button type="button" onClick={onReload}>
        重新加载此页
      </button>
    </section>
  );
}

// A dialog that failed to render; confirmations and the update prompt use the small form.
function FailedDialog({ small, onClose }: { small: boolean; onClose: () => void }) {
  const name = small ? "无法显示此窗口。" : "窗口显示出错";
  return (
    <div className="modal-layer">
      <div className={small ? "dialog small" : "dialog"} role={small ? "alertdialog" : "dialog"} aria-label={name}>
        {small ? <p>{name}</p> : <h2>{name}</h2>}
        {small ? null : <p>这个窗口无法显示，已保存的配置不受影响。</p>}
        <div className="dialog-actions">
          <button type="button" onClick={onClose}>
            关闭
          </button>
        </div>
      </div>
    </div>
  );
}

export function DialogFailure({ onClose }: { onClose: () => void }) {
  return <FailedDialog small={false} onClose={onClose} />;
}

export function SmallDialogFailure({ onClose }: { onClose: () => void }) {
  return <FailedDialog small onClose={onClose} />;
}
