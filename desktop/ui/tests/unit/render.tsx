// Draws a piece of the page against a stand-in bridge that answers polls with one document.
import { act, type ReactNode } from "react";
import { createRoot, type Root } from "react-dom/client";
import { vi } from "vitest";
import type { ActionReply, Bridge, Snapshot } from "../../src/bridge";
import { BUILD_ID } from "../../src/build";
import { ChecksModel } from "../../src/checks";
import { PageController } from "../../src/controller";
import { ChecksContext, ControllerContext } from "../../src/store";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

export interface Drawn {
  host: HTMLElement;
  controller: PageController;
  checks: ChecksModel;
  calls: Array<{ action: string; payload: unknown }>;
  // Waits for the page's own timers and promises.
  settle(): Promise<void>;
  click(label: string): Promise<void>;
  unmount(): void;
}

const open: Drawn[] = [];

export function unmountAll(): void {
  for (const drawn of open.splice(0)) drawn.unmount();
}

export async function draw(
  snapshot: Snapshot,
  view: ReactNode,
  // Each action's reply, or how it answers a payload.
  replies: Record<string, ActionReply | ((payload: unknown) => ActionReply)> = {},
  platform?: string,
  // Progress updates by action, sent to the page as the shell sends them before the reply.
  progress: Record<string, readonly unknown[]> = {},
): Promise<Drawn> {
  const calls: Drawn["calls"] = [];
  const bridge: Bridge = {
    call: vi.fn(async (action: string, payload?: unknown) => {
      calls.push({ action, payload });
      const id = (payload as { check_id?: unknown } | null | undefined)?.check_id;
      for (const update of progress[action] ?? []) window.dispatchEvent(new CustomEvent("tarvel-check-progress", { detail: { id, update } }));
      const reply = replies[action];
      return (typeof reply === "function" ? reply(payload) : reply) ?? { ok: true as const, value: null };
    }),
    snapshot: vi.fn(async () => ({ ...snapshot, ui_build: BUILD_ID })),
    ...(platform ? { platform } : {}),
  };
  // The views' direct calls go to the shell's window.tarvel, the controller's to its own.
  window.tarvel = bridge;
  const controller = new PageController({ bridge: () => bridge, storage: localStorage, window, document });
  const checks = new ChecksModel(controller);
  controller.start();
  const host = document.createElement("div");
  document.body.append(host);
  const root: Root = createRoot(host);
  const settle = async () => {
    await act(async () => {
      await new Promise((r) => setTimeout(r, 0));
    });
  };
  await act(async () => {
    root.render(
      <ControllerContext.Provider value={controller}>
        <ChecksContext.Provider value={checks}>{view}</ChecksContext.Provider>
      </ControllerContext.Provider>,
    );
  });
  await vi.waitFor(() => {
    if (!controller.getState().ready) throw new Error("not ready");
  });
  await settle();
  const drawn: Drawn = {
    host,
    controller,
    checks,
    calls,
    settle,
    async click(label: string) {
      const button = [...host.querySelectorAll("button")].find((b) => b.textContent === label);
      if (!button) throw new Error(`no button ${label}; buttons: ${[...host.querySelectorAll("button")].map((b) => b.textContent).join(" | ")}`);
      await act(async () => button.click());
      await settle();
    },
    unmount() {
      act(() => root.unmount());
      controller.dispose();
      host.remove();
      if (window.tarvel === bridge) delete window.tarvel;
    },
  };
  open.push(drawn);
  return drawn;
}

export function buttons(host: HTMLElement): string[] {
  return [...host.querySelectorAll("button")].map((b) => b.textContent ?? "");
}

// Types into a React-controlled input as a user would, so its change handler runs.
export async function setInput(input: HTMLInputElement, value: string): Promise<void> {
  const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
  await act(async () => {
    setter.call(input, value);
    input.dispatchEvent(new Event("input", { bubbles: true }));
  });
}

// The input of the form field whose label reads `label`.
export function field(host: HTMLElement, label: string): HTMLInputElement {
  return [...host.querySelectorAll("label")].find((l) => l.querySelector("span")?.textContent === label)!.querySelector("input")!;
}
