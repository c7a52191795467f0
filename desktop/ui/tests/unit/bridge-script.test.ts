import { readFileSync } from "node:fs";
import path from "node:path";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

// The shell's bridge script, run over a stand-in for its message handler whose answers the
// test gives by hand.
const script = readFileSync(path.resolve(__dirname, "../../../shell/bridge.js"), "utf8");

interface Sent {
  cmd: string;
  args: unknown;
  answer: (value: unknown) => void;
  fail: (error: Error) => void;
}
let sent: Sent[];

function load() {
  sent = [];
  const postMessage = (m: { cmd: string; args: unknown }) =>
    new Promise((resolve, reject) =>
      sent.push({ cmd: m.cmd, args: m.args, answer: (v) => resolve(JSON.stringify(v)), fail: reject }),
    );
  (window as unknown as { webkit: unknown }).webkit = { messageHandlers: { tarvel: { postMessage } } };
  new Function(script)();
}

const bridge = () => window.tarvel!;
const commands = () => sent.filter((s) => s.cmd !== "ui_mounted").map((s) => `${s.cmd} ${JSON.stringify(s.args)}`);
const settle = () => vi.advanceTimersByTimeAsync(0);
const last = (cmd: string) => sent.filter((s) => s.cmd === cmd).at(-1)!;

beforeEach(() => {
  vi.useFakeTimers();
  load();
});
afterEach(() => {
  vi.clearAllTimers();
  vi.useRealTimers();
  delete window.tarvel;
});

describe("the bridge's first requests", () => {
  it("asks a shown window's first state at once and hands it to the page's first requests", async () => {
    expect(commands()).toEqual(["window_hidden {}"]);
    last("window_hidden").answer(false);
    await settle();
    expect(commands()).toEqual(["window_hidden {}", 'snapshot {"revisions":[]}']);
    // Asked while the answer is on its way: the same request, not a second one.
    const first = bridge().snapshot();
    expect(await bridge().windowHidden!()).toBe(false);
    last("snapshot").answer({ config_revision: 3 });
    expect(await first).toEqual({ config_revision: 3 });
    expect(commands()).toHaveLength(2);
    // Later polls, with revisions or without, go out themselves.
    void bridge().snapshot(3, 7);
    void bridge().snapshot();
    void bridge().windowHidden!();
    expect(commands().slice(2)).toEqual(['snapshot {"revisions":[3,7]}', 'snapshot {"revisions":[]}', "window_hidden {}"]);
  });

  const answered = (then: () => unknown) => async (early: Sent) => {
    early.answer({ config_revision: 3 });
    await settle();
    await then();
  };
  it.each<[string, (early: Sent) => Promise<void>]>([
    ["an answer older than the poll interval", answered(() => vi.advanceTimersByTimeAsync(1001))],
    ["a change raised after the request", answered(() => window.dispatchEvent(new CustomEvent("tarvel-changed")))],
    ["a failed request", async (early) => {
      early.fail(new Error("gone"));
      await settle();
    }],
  ])("takes no early snapshot after %s", async (_, meanwhile) => {
    last("window_hidden").answer(false);
    await settle();
    await meanwhile(last("snapshot"));
    void bridge().snapshot();
    expect(commands()).toEqual(["window_hidden {}", 'snapshot {"revisions":[]}', 'snapshot {"revisions":[]}']);
  });

  it("asks nothing early for a window in the tray, and drops what it had on a tray event", async () => {
    last("window_hidden").answer(true);
    await settle();
    expect(await bridge().windowHidden!()).toBe(true);
    expect(commands()).toEqual(["window_hidden {}"]);

    load();
    last("window_hidden").answer(false);
    await settle();
    window.dispatchEvent(new CustomEvent("tarvel-window", { detail: { hidden: true } }));
    void bridge().windowHidden!();
    void bridge().snapshot();
    expect(commands()).toEqual(["window_hidden {}", 'snapshot {"revisions":[]}', "window_hidden {}", 'snapshot {"revisions":[]}']);
  });

  it("asks no early snapshot once the page asked for its own", async () => {
    void bridge().snapshot();
    last("window_hidden").answer(false);
    await settle();
    expect(commands()).toEqual(["window_hidden {}", 'snapshot {"revisions":[]}']);
  });
});

describe("the mount report", () => {
  const globals = window as unknown as Record<string, unknown>;
  beforeEach(() => {
    document.body.innerHTML = '<span class="foot-version">Tarvel 0.15.45 · Linux</span>';
    globals.__tarvelReady = true;
    globals.__tarvelBuild = "b1";
  });
  afterEach(() => {
    document.body.innerHTML = "";
    for (const name of ["__tarvelReady", "__tarvelBuild", "__tarvelFirstDrawn"]) delete globals[name];
  });
  const reports = () => sent.filter((s) => s.cmd === "ui_mounted").map((s) => s.args);

  it("waits for the first drawn mark after the footer shows, and carries it once", async () => {
    await vi.advanceTimersByTimeAsync(1000);
    expect(reports()).toEqual([]);
    globals.__tarvelFirstDrawn = 1766900000123;
    await vi.advanceTimersByTimeAsync(250);
    await vi.advanceTimersByTimeAsync(2000);
    expect(reports()).toEqual([
      { ready: true, ui: "b1", version: "Tarvel 0.15.45 · Linux", drawn_at: 1766900000123 },
    ]);
  });

  it("reports without a moment when no mark comes within 20 s", async () => {
    await vi.advanceTimersByTimeAsync(19_000);
    expect(reports()).toEqual([]);
    await vi.advanceTimersByTimeAsync(1500);
    expect(reports()).toEqual([{ ready: true, ui: "b1", version: "Tarvel 0.15.45 · Linux", drawn_at: null }]);
  });
});
