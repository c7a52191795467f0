import { useId, type ReactNode } from "react";
import { usePage } from "../store";

// One modal window: named by its title, closed by its "关闭" button unless closing is locked.
export function Dialog(props: {
  title: string;
  onClose: () => void;
  closeDisabled?: boolean;
  children: ReactNode;
  actions?: ReactNode;
  className?: string;
}) {
  const id = useId();
  const { notice } = usePage();
  return (
    <div className="modal-layer">
      <div className={`dialog ${props.className ?? ""}`} role="dialog" aria-modal="true" aria-labelledby={id}>
        <header className="dialog-head">
          <h2 id={id}>{props.title}</h2>
          <button type="button" className="dialog-close" aria-label="关闭" disabled={props.closeDisabled} onClick={props.onClose}>
            ×
          </button>
        </header>
        <div className="dialog-body">{props.children}</div>
        {notice?.inDialog ? (
          <p className="notice in-dialog" role="status">
            {notice.text}
          </p>
        ) : null}
        {props.actions ? <footer className="dialog-actions">{props.actions}</footer> : null}
      </div>
    </div>
  );
}
