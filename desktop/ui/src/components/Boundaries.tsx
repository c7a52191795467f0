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

export function DialogFailure({ onClose }: { onClose: () => void }) {
  return (
    <div className="modal-layer">
      <div className="dialog" role="dialog" aria-label="窗口显示出错">
        <h2>窗口显示出错</h2>
        <p>这个窗口无法显示，已保存的配置不受影响。</p>
        <div className="dialog-actions">
          <button type="button" onClick={onClose}>
            关闭
          </button>
        </div>
      </div>
    </div>
  );
}

export function SmallDialogFailure({ onClose }: { onClose: () => void }) {
  return (
    <div className="modal-layer">
      <div className="dialog small" role="alertdialog" aria-label="无法显示此窗口。">
        <p>无法显示此窗口。</p>
        <div className="dialog-actions">
          <button type="button" onClick={onClose}>
            关闭
          </button>
        </div>
      </div>
    </div>
  );
}
