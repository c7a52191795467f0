import type { ReactNode } from "react";
import { currentBridge } from "../bridge";
import type { ActionName, ActionPayload, ActionResult } from "../contract/actions";

export function Card(props: { title?: ReactNode; children: ReactNode; actions?: ReactNode; className?: string; label?: string }) {
  return (
    <section className={`card ${props.className ?? ""}`} aria-label={props.label}>
      {props.title || props.actions ? (
        <header className="card-head">
          {props.title ? <h2>{props.title}</h2> : null}
          {props.actions ? <div className="card-actions">{props.actions}</div> : null}
        </header>
      ) : null}
      {props.children}
    </section>
  );
}

export function Tabs<T extends string>(props: { tabs: Array<[T, string]>; value: T; onChange: (t: T) => void }) {
  return (
    <div className="tabs" role="tablist">
      {props.tabs.map(([id, label]) => (
        <button key={id} type="button" role="tab" aria-selected={props.value === id} className={props.value === id ? "tab active" : "tab"} onClick={() => props.onChange(id)}>
          {label}
        </button>
      ))}
    </div>
  );
}

export function Tone({ tone, children }: { tone: string; children: ReactNode }) {
  return <span className={`tone tone-${tone}`}>{children}</span>;
}

// A bridge call that bypasses the page's action slots; the caller shows its own error.
export async function direct<A extends ActionName>(action: A, payload?: ActionPayload<A>): Promise<ActionResult<A>> {
  const bridge = currentBridge();
  if (!bridge) return { ok: false, error: "桌面服务尚未连接" };
  try {
    return (await bridge.call(action, payload ?? {})) as ActionResult<A>;
  } catch (err) {
    return { ok: false, error: err instanceof Error ? err.message : String(err) };
  }
}

export const CLIENTS: ReadonlyArray<[string, string]> = [
  ["claude", "Claude"],
  ["chatgpt", "ChatGPT"],
  ["antigravity", "Antigravity"],
];

export function clientName(id: string): string {
  return CLIENTS.find(([key]) => key === id)?.[1] ?? id;
}
