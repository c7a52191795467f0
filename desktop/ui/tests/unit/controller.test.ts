import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { ActionReply, Bridge, Snapshot } from "../../src/bridge";
import { BUILD_ID } from "../../src/build";
import type { ActionName } from "../../src/contract/actions";
import { recordedSnapshot } from "./documents";
import { PageController, UI_MISMATCH, nextTrafficHistory, can_stop, pollRevisions } from "../../src/controller";

interface Deferred<T> {
  promise: Promise<T>;
  resolve: (v: T) => void;
  reject: (e: unknown) => void;
}
function deferred<T>(): Deferred<T> {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => ((resolve = res), (reject = rej)));
  return { promise, resolve, reject };
}

// Hand-made polls, some with members the backend never sends, to show what the page does with them.
const snap = (extra: Record<string, unknown> = {}): Snapshot => ({ ui_build: BUILD_ID, version: "0.15.45", busy: "", config_revision: 1, ...extra }) as Snapshot;

// A scripted bridge: snapshots answer at once with `current` unless a test holds them; calls
// answer from `replies` (a function of the action) and are recorded.
function fakeBridge(options: { hidden?: boolean | Promise<boolean>; platform?: string } = {}) {
  const state = {
    current: snap(),
    snapshots: [] as unknown[][],
    calls: [] as Array<{ action: string; payload: unknown }>,
    hold: null as Deferred<Snapshot> | null,
    fail: false,
    replies: (_action: string, _payload: unknown): Promise<ActionReply> | ActionReply => ({ ok: true, value: null }),
  };
  const bridge: Bridge = {
    snapshot: vi.fn(async (...revisions: unknown[]) => {
      state.snapshots.push(revisions);
      if (state.hold) return state.hold.promise;
      if (state.fail) throw new Error("down");
      return structuredClone(state.current);
    }),
    call: vi.fn(async (action: string, payload?: unknown) => {
      state.calls.push({ action, payload });
      return state.replies(action, payload);
    }),
  };
  if (options.hidden !== undefined) bridge.windowHidden = vi.fn(() => Promise.resolve(options.hidden as boolean));
  if (options.platform !== undefined) bridge.platform = options.platform;
  return { bridge, state };
}

function makeController(bridge: Bridge | undefined) {
  const controller = new PageController({ bridge: () => bridge, storage: localStorage, window, document, uuid: () => "id-1" });
  return controller;
}

let controllers: PageController[] = [];
function started(bridge: Bridge | undefined) {
  const c = makeController(bridge);
  controllers.push(c);
  c.start();
  return c;
}

beforeEach(() => {
  localStorage.clear();
  document.documentElement.removeAttribute("data-theme");
  delete window.__tarvelReady;
  delete window.__tarvelFailed;
  vi.useFakeTimers();
});
afterEach(() => {
  for (const c of controllers) c.dispose();
  controllers = [];
  vi.useRealTimers();
});

describe("poll revisions", () => {
  it.each([
    [{}, []],
    [{ config_revision: 4 }, [4, null]],
    [{ config_revision: 4, node_tests: { revision: 9 } }, [4, 9]],
    [{ config_revision: 4, node_tests: {}, exit_stability: {} }, [4, null, null]],
    [{ config_revision: 4, exit_stability: { revision: 2 } }, [4, null, 2]],
    [{ config_revision: 4, exit_stability: null }, [4, null]],
  ])("%j sends %j", (snapshot, revisions) => {
    expect(pollRevisions(snapshot as Snapshot)).toEqual(revisions);
  });
});

describe("poll schedule", () => {
  it("polls at start, then every second; a tarvel-ready during a poll shares it", async () => {
    const { bridge, state } = fakeBridge();
    started(bridge);
    window.dispatchEvent(new Event("tarvel-ready"));
    await vi.advanceTimersByTimeAsync(10);
    expect(state.snapshots).toEqual([[]]);
    await vi.advanceTimersByTimeAsync(3000);
    expect(state.snapshots).toEqual([[], [1, null], [1, null], [1, null]]);
  });

  it("redraws only when a poll's reply changed a key", async () => {
    const { bridge, state } = fakeBridge();
    // The backend's own idle document, as the page receives it every second.
    state.current = { ...recordedSnapshot("idle"), ui_build: BUILD_ID };
    const c = started(bridge);
    await vi.advanceTimersByTimeAsync(0);
    expect(c.getState().ready).toBe(true);
    const listener = vi.fn();
    c.subscribe(listener);
    const held = c.getState();
    await vi.advanceTimersByTimeAsync(3000);
    expect(state.snapshots).toHaveLength(4);
    expect(listener).not.toHaveBeenCalled();
    expect(c.getState()).toBe(held);
    state.current = { ...state.current, message: "内核已启动" };
    await vi.advanceTimersByTimeAsync(1000);
    expect(listener).toHaveBeenCalledTimes(1);
    expect(c.getState().snapshot.message).toBe("内核已启动");
  });

  it("counts as hidden until the shell answers, and stops and resumes with the window", async () => {
    const answer = deferred<boolean>();
    const { bridge, state } = fakeBridge({ hidden: answer.promise });
    started(bridge);
    await vi.advanceTimersByTimeAsync(2500);
    expect(state.snapshots).toHaveLength(0);
    answer.resolve(false);
    await vi.advanceTimersByTimeAsync(0);
    expect(state.snapshots).toHaveLength(1);
    window.dispatchEvent(new CustomEvent("tarvel-window", { detail: { hidden: true } }));
    await vi.advanceTimersByTimeAsync(3000);
    expect(state.snapshots).toHaveLength(1);
    window.dispatchEvent(new CustomEvent("tarvel-window", { detail: { hidden: false } }));
    await vi.advanceTimersByTimeAsync(0);
    expect(state.snapshots).toHaveLength(2);
  });

  it("a window event before the answer wins; a failed answer counts as shown", async () => {
    const late = deferred<boolean>();
    const first = fakeBridge({ hidden: late.promise });
    started(first.bridge);
    window.dispatchEvent(new CustomEvent("tarvel-window", { detail: { hidden: false } }));
    late.resolve(true);
    await vi.advanceTimersByTimeAsync(2000);
    expect(first.state.snapshots.length).toBeGreaterThanOrEqual(3);

    const second = fakeBridge();
    second.bridge.windowHidden = () => Promise.reject(new Error("no window"));
    started(second.bridge);
    await vi.advanceTimersByTimeAsync(0);
    expect(second.state.snapshots.length).toBeGreaterThanOrEqual(1);
  });

  it("skips every poll while the document is hidden", async () => {
    const { bridge, state } = fakeBridge();
    const visibility = vi.spyOn(document, "visibilityState", "get").mockReturnValue("hidden");
    const c = started(bridge);
    window.dispatchEvent(new Event("tarvel-ready"));
    window.dispatchEvent(new Event("tarvel-changed"));
    await c.forcePoll();
    await vi.advanceTimersByTimeAsync(3000);
    expect(state.snapshots).toHaveLength(0);
    visibility.mockReturnValue("visible");
    document.dispatchEvent(new Event("visibilitychange"));
    await vi.advanceTimersByTimeAsync(0);
    expect(state.snapshots).toHaveLength(1);
  });

  it("forced polls behind one in flight share exactly one next poll", async () => {
    const { bridge, state } = fakeBridge();
    const c = started(bridge);
    await vi.advanceTimersByTimeAsync(0);
    state.hold = deferred<Snapshot>();
    const held = state.hold;
    const inflight = c.poll();
    const a = c.forcePoll();
    const b = c.forcePoll();
    expect(state.snapshots).toHaveLength(2);
    state.hold = null;
    held.resolve(snap());
    await Promise.all([inflight, a, b]);
    expect(state.snapshots).toHaveLength(3);
  });

  it("makes no poll and refuses actions without a bridge", async () => {
    const c = started(undefined);
    await vi.advanceTimersByTimeAsync(3000);
    expect(c.getState().ready).toBe(false);
    expect(await c.run("start")).toBe(false);
    expect(c.getState().error).toBe("桌面服务尚未连接");
  });
});

describe("connection state", () => {
  it("reconnecting on failures, lost after 15 s, cleared by one success; ready only with the page's build", async () => {
    const { bridge, state } = fakeBridge();
    state.current = snap({ ui_build: "0000000000" });
    const c = started(bridge);
    await vi.advanceTimersByTimeAsync(0);
    expect(c.getState().ready).toBe(true);
    expect(window.__tarvelReady).toBeUndefined();
    state.fail = true;
    await vi.advanceTimersByTimeAsync(1000);
    expect(c.getState().connection).toBe("reconnecting");
    await vi.advanceTimersByTimeAsync(13000);
    expect(c.getState().connection).toBe("reconnecting");
    await vi.advanceTimersByTimeAsync(2000);
    expect(c.getState().connection).toBe("lost");
    state.fail = false;
    state.current = snap();
    await vi.advanceTimersByTimeAsync(1000);
    expect(c.getState().connection).toBe("");
    expect(window.__tarvelReady).toBe(true);
    state.fail = true;
    await vi.advanceTimersByTimeAsync(14000);
    expect(c.getState().connection).toBe("reconnecting");
  });

  it("a page that failed to render never reports ready", async () => {
    const { bridge } = fakeBridge();
    const c = started(bridge);
    c.markFailed();
    await vi.advanceTimersByTimeAsync(1000);
    expect(window.__tarvelReady).toBe(false);
    expect(window.__tarvelFailed).toBe(true);
  });
});

describe("run", () => {
  async function readyController(extra: Snapshot = {}, platform?: string) {
    const fb = fakeBridge({ platform });
    fb.state.current = snap(extra);
    const c = started(fb.bridge);
    await vi.advanceTimersByTimeAsync(0);
    return { c, ...fb };
  }

  it("refuses every action but restart and quit while the builds differ", async () => {
    const { c, state } = await readyController({ ui_build: "0000000000" });
    expect(await c.run("start_node_tests", { names: [] })).toBe(false);
    expect(c.getState().error).toBe(UI_MISMATCH);
    const onError = vi.fn();
    expect(await c.run("save_route", {}, { onError })).toBe(false);
    expect(onError).toHaveBeenCalledWith(UI_MISMATCH);
    await c.run("restart");
    await c.run("quit");
    expect(state.calls.map((x) => x.action)).toEqual(["restart", "quit"]);
  });

  // Each case: what holds a slot (held back), then what the page tries next.
  it.each([
    ["all_checks", {}, "stop", {}, "sent"],
    ["all_checks", {}, "system_proxy", { enabled: false }, "sent"],
    ["all_checks", {}, "browser_check", {}, "正在检测出口，请稍候。"],
    ["all_checks", {}, "system_proxy", { enabled: true }, "正在检测出口，请稍候。"],
    ["save_route", {}, "stop", {}, "正在保存链路，请稍候。"],
    ["check", {}, "check", {}, "正在检测链路，请稍候。"],
    ["check", {}, "save_route", {}, "sent"],
    ["stop", {}, "start", {}, "正在停止链路，请稍候。"],
  ])("%s held, then %s %j: %s", async (first, firstPayload, next, nextPayload, outcome) => {
    const { c, state } = await readyController();
    const gate = deferred<ActionReply>();
    state.replies = (action) => (action === first ? gate.promise : { ok: true, value: null });
    const running = c.run(first as ActionName, firstPayload);
    const result = await c.run(next as ActionName, nextPayload);
    if (outcome === "sent") {
      expect(result).toBe(true);
      expect(state.calls.map((x) => x.action)).toEqual([first, next]);
    } else {
      expect(result).toBe(false);
      expect(state.calls.map((x) => x.action)).toEqual([first]);
      expect(c.getState().notice?.text).toBe(outcome);
    }
    gate.resolve({ ok: true, value: null });
    await running;
    expect(c.getState().slots).toEqual({ busy: "", stopping: "", checking: "" });
  });

  it("a refusal while a dialog is open shows its notice in the dialog, for five seconds", async () => {
    const { c, state } = await readyController();
    const gate = deferred<ActionReply>();
    state.replies = () => gate.promise;
    c.openModal({ kind: "route" });
    const running = c.run("save_route");
    await c.run("save_node");
    expect(c.getState().notice).toMatchObject({ text: "正在保存链路，请稍候。", inDialog: true });
    await vi.advanceTimersByTimeAsync(5000);
    expect(c.getState().notice).toBeNull();
    gate.resolve({ ok: true, value: null });
    await running;
  });

  it("stop is offered only when it can run", async () => {
    const { c, state } = await readyController();
    expect(can_stop(c.getState())).toBe(true);
    const gate = deferred<ActionReply>();
    state.replies = () => gate.promise;
    const running = c.run("save_route");
    expect(can_stop(c.getState())).toBe(false);
    gate.resolve({ ok: true, value: null });
    await running;
    state.current = snap({ busy: "save_route" });
    await c.forcePoll();
    expect(can_stop(c.getState())).toBe(false);
  });

  it.each([
    [{ ok: false, error: "端口被占用" }, false, "端口被占用", ""],
    [{ ok: true, value: { detail: "已保存。" } }, { detail: "已保存。" }, "", "已保存。"],
    [{ ok: true, value: null }, true, "", ""],
  ])("reply %j gives %j", async (reply, result, error, notice) => {
    const { c, state } = await readyController();
    state.replies = () => reply as ActionReply;
    const before = state.snapshots.length;
    expect(await c.run("save_route", { name: "r" })).toEqual(result);
    expect(c.getState().error).toBe(error);
    expect(c.getState().notice?.text ?? "").toBe(notice);
    expect(state.snapshots.length).toBe(reply.ok ? before + 1 : before);
  });

  it("closes the dialog on success unless the value says cancelled; a failed bridge call goes to the banner", async () => {
    const { c, state } = await readyController();
    c.openModal({ kind: "node" });
    state.replies = () => ({ ok: true, value: { cancelled: true } });
    await c.run("import_yaml", {}, { closeOnSuccess: true });
    expect(c.getState().modal).not.toBeNull();
    state.replies = () => ({ ok: true, value: {} });
    await c.run("import_yaml", {}, { closeOnSuccess: true });
    expect(c.getState().modal).toBeNull();
    state.replies = () => Promise.reject(new Error("桥接失败"));
    expect(await c.run("start")).toBe(false);
    expect(c.getState().error).toBe("桥接失败");
  });

  it("an elevation request opens its confirmation, which sends elevate with the purpose", async () => {
    const { c, state } = await readyController();
    for (const [purpose, text] of [
      ["guard", "请求授权并重新打开后，请再次点击保险丝操作；不会自动修改防火墙。"],
      ["start", "允许 Tarvel 请求系统授权并重新打开，随后启动已配置链路。"],
    ]) {
      state.replies = (action) =>
        action === "elevate" ? { ok: true, value: null } : { ok: true, value: { elevation_required: true, purpose, detail: "x" } };
      await c.run("system_guard_status");
      expect(c.getState().confirm).toMatchObject({ title: "需要管理员权限", text, label: "请求授权并重启" });
      expect(c.getState().notice).toBeNull();
      await c.acceptConfirm();
      expect(state.calls.at(-1)).toEqual({ action: "elevate", payload: { purpose } });
    }
  });

  it("on the Linux build an elevation request offers no relaunch: it names the TUN switch and sends nothing more", async () => {
    const { c, state } = await readyController({}, "Linux");
    for (const action of ["system_proxy", "prepare_guard_service", "save_binding"] as const) {
      state.calls.length = 0;
      state.replies = () => ({ ok: true, value: { elevation_required: true, purpose: "tun_with_proxy" } });
      await c.run(action, {});
      expect(c.getState().confirm).toBeNull();
      expect(c.getState().notice?.text).toBe("Linux 版 Tarvel 不会以 root 身份重新打开；应用接管请打开顶栏的「TUN」开关。");
      expect(state.calls.map((call) => call.action)).toEqual([action]);
    }
  });

  it("progress: only the events of this call's check id reach the callback", async () => {
    const { c, state } = await readyController();
    const gate = deferred<ActionReply>();
    state.replies = () => gate.promise;
    const updates: unknown[] = [];
    const running = c.run("all_checks", { route: "r1" }, { onProgress: (u) => updates.push(u) });
    expect(state.calls[0]).toEqual({ action: "all_checks", payload: { route: "r1", check_id: "id-1" } });
    window.dispatchEvent(new CustomEvent("tarvel-check-progress", { detail: { id: "id-1", update: { step: 1 } } }));
    window.dispatchEvent(new CustomEvent("tarvel-check-progress", { detail: { id: "other", update: { step: 9 } } }));
    gate.resolve({ ok: true, value: null });
    await running;
    window.dispatchEvent(new CustomEvent("tarvel-check-progress", { detail: { id: "id-1", update: { step: 2 } } }));
    expect(updates).toEqual([{ step: 1 }]);
  });
});

describe("update prompts", () => {
  async function withSnapshot(extra: Snapshot, storage: Record<string, string> = {}) {
    for (const [k, v] of Object.entries(storage)) localStorage.setItem(k, v);
    const fb = fakeBridge();
    fb.state.current = snap(extra);
    const c = started(fb.bridge);
    await vi.advanceTimersByTimeAsync(0);
    return { c, ...fb };
  }

  it.each([
    [{ update_available: true, update_revision: "r7" }, "desktop:r7"],
    [{ update_available: true, update_revision: null }, `desktop:${BUILD_ID}`],
    [{ ui_build: "0000000000" }, "desktop:0000000000"],
    [{ startup_update: { available: true, version: "0.16.0" } }, "online:0.16.0"],
    [{ update_available: true, auto_software_updates: false }, null],
    [{ startup_update: { available: false, version: "0.16.0" } }, null],
    [{}, null],
  ])("%j prompts %s", async (extra, key) => {
    const { c } = await withSnapshot(extra);
    expect(c.getState().prompt?.key ?? null).toBe(key);
  });

  it("waits for an open dialog and for a busy page", async () => {
    const fb = fakeBridge();
    fb.state.current = snap({ update_available: true, update_revision: "r1", busy: "save_route" });
    const c = started(fb.bridge);
    c.openModal({ kind: "route" });
    await vi.advanceTimersByTimeAsync(0);
    expect(c.getState().prompt).toBeNull();
    c.closeModal();
    expect(c.getState().prompt).toBeNull();
    fb.state.current = snap({ update_available: true, update_revision: "r1" });
    await vi.advanceTimersByTimeAsync(1000);
    expect(c.getState().prompt?.key).toBe("desktop:r1");
  });

  it.each([
    ["0.16.0", null, true, "0.16.0"],
    ["0.16.0", "0.15.9", true, "0.16.0"],
    ["0.16.0", "0.16.0", true, "0.16.0"],
    ["0.16.0", "0.16.1", false, "0.16.1"],
    ["0.16.0-beta", "0.16.1", false, "0.16.1"],
    ["0.16.0", "garbage", true, "0.16.0"],
    ["0.16.0", "1.2", true, "0.16.0"],
  ])("online %s with %s declined before: prompted %s, then stored %s", async (version, stored, prompted, after) => {
    const { c } = await withSnapshot(
      { startup_update: { available: true, version } },
      stored === null ? {} : { "tarvel.dismissedRecommendation": stored },
    );
    expect(c.getState().prompt !== null).toBe(prompted);
    c.declinePrompt();
    expect(localStorage.getItem("tarvel.dismissedRecommendation")).toBe(prompted ? after : stored);
  });

  it("online: stages unless staged, applies, shows failures inside and closes after apply", async () => {
    const { c, state } = await withSnapshot({ startup_update: { available: true, version: "0.16.0" } });
    state.replies = (action) => (action === "stage_update" ? { ok: false, error: "校验失败" } : { ok: true, value: null });
    await c.acceptPrompt();
    expect(c.getState().prompt).toMatchObject({ error: "校验失败", running: false });
    expect(c.getState().error).toBe("");
    state.replies = () => ({ ok: true, value: null });
    await c.acceptPrompt();
    expect(state.calls.map((x) => [x.action, x.payload])).toEqual([
      ["stage_update", { version: "0.16.0" }],
      ["stage_update", { version: "0.16.0" }],
      ["apply_update", { version: "0.16.0" }],
    ]);
    expect(c.getState().prompt).toBeNull();

    const staged = await withSnapshot({
      startup_update: { available: true, version: "0.17.0" },
      recommended_update: { available: true, staged: true, version: "0.17.0" },
    });
    expect(staged.c.getState().prompt).toMatchObject({ staged: true });
    await staged.c.acceptPrompt();
    expect(staged.state.calls.map((x) => x.action)).toEqual(["apply_update"]);
  });

  it("opens at most once per key in a page load", async () => {
    const { c } = await withSnapshot({ update_available: true, update_revision: "r2" });
    c.closeModal();
    expect(c.getState().prompt?.key).toBe("desktop:r2");
    c.declinePrompt();
    localStorage.clear();
    await vi.advanceTimersByTimeAsync(3000);
    expect(c.getState().prompt).toBeNull();
  });
});

describe("preferences", () => {
  it("theme: stored one at once, the application's once ready, a pick is sent and failures ignored", async () => {
    localStorage.setItem("tarvel.theme", "claude");
    const fb = fakeBridge();
    fb.state.current = snap({ ui_preferences: { theme: "pink" } });
    const c = makeController(fb.bridge);
    controllers.push(c);
    expect(document.documentElement.getAttribute("data-theme")).toBe("claude");
    c.start();
    await vi.advanceTimersByTimeAsync(0);
    expect(document.documentElement.getAttribute("data-theme")).toBe("pink");
    fb.state.replies = () => Promise.reject(new Error("x"));
    c.pickTheme("system");
    await vi.advanceTimersByTimeAsync(1000);
    expect(document.documentElement.hasAttribute("data-theme")).toBe(false);
    expect(localStorage.getItem("tarvel.theme")).toBe("system");
    expect(fb.state.calls).toEqual([{ action: "save_ui_preferences", payload: { theme: "system" } }]);
  });

  it.each([
    ["dark", "dark"],
    ["neon", null],
    [null, null],
  ])("stored theme %s sets data-theme %s", (stored, attr) => {
    if (stored) localStorage.setItem("tarvel.theme", stored);
    makeController(undefined);
    expect(document.documentElement.getAttribute("data-theme")).toBe(attr);
  });

  it.each([
    [null, 1200, 184],
    ["abc", 1200, 184],
    ["250.6", 1200, 251],
    ["100", 1200, 168],
    ["400", 1000, 320],
    ["400", 850, 250],
    ["400", 700, 168],
    ["400", 500, 168],
  ])("stored width %s in a window %i wide starts at %i", (stored, width, expected) => {
    if (stored !== null) localStorage.setItem("tarvel.sidebarWidth", stored);
    vi.stubGlobal("innerWidth", width);
    expect(makeController(undefined).getState().sidebarWidth).toBe(expected);
    vi.unstubAllGlobals();
  });

  it("sidebar: adopted once ready, a change saved after 350 ms, a newer change cancels, three attempts", async () => {
    vi.stubGlobal("innerWidth", 1200);
    const fb = fakeBridge();
    fb.state.current = snap({ ui_preferences: { sidebar_width: 200 } });
    let ok = false;
    fb.state.replies = () => ({ ok, value: null, error: "x" }) as ActionReply;
    const c = started(fb.bridge);
    await vi.advanceTimersByTimeAsync(0);
    expect(c.getState().sidebarWidth).toBe(200);
    const saves = () => fb.state.calls.filter((x) => x.action === "save_ui_preferences").map((x) => x.payload);
    c.setSidebarWidth(208);
    await vi.advanceTimersByTimeAsync(200);
    c.setSidebarWidth(216);
    await vi.advanceTimersByTimeAsync(349);
    expect(saves()).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(saves()).toEqual([{ sidebar_width: 216 }]);
    await vi.advanceTimersByTimeAsync(5000);
    expect(saves()).toHaveLength(3);
    ok = true;
    c.setSidebarWidth(224);
    await vi.advanceTimersByTimeAsync(5000);
    expect(saves()).toHaveLength(4);
    // A new value from the application is adopted, and nothing is sent back for it.
    fb.state.current = snap({ ui_preferences: { sidebar_width: 300 } });
    await vi.advanceTimersByTimeAsync(1000);
    expect(c.getState().sidebarWidth).toBe(300);
    fb.state.current = snap({ ui_preferences: { sidebar_width: "wide" } });
    await vi.advanceTimersByTimeAsync(1000);
    expect(c.getState().sidebarWidth).toBe(184);
    await vi.advanceTimersByTimeAsync(2000);
    expect(saves()).toHaveLength(4);
    vi.unstubAllGlobals();
  });
});

describe("navigation and traffic history", () => {
  it("a page change clears the error banner and the dialog; home always shows the route tab", async () => {
    const { bridge, state } = fakeBridge();
    state.replies = () => ({ ok: false, error: "失败了" });
    const c = started(bridge);
    await vi.advanceTimersByTimeAsync(0);
    c.setTab("homeTab", "cloud");
    c.go("support");
    await c.run("save_route");
    c.openModal({ kind: "route" });
    c.go("support");
    expect([c.getState().error, c.getState().modal]).toEqual(["失败了", { kind: "route" }]);
    window.dispatchEvent(new CustomEvent("tarvel-routes", { detail: null }));
    expect([c.getState().page, c.getState().homeTab, c.getState().error, c.getState().modal]).toEqual(["home", "routes", "", null]);
  });

  it.each([
    [[[true, 10, 1, 2], [true, 20, 3, 4]], [[10, 1, 2], [20, 3, 4]]],
    [[[true, 10, 1, 2], [true, 10, 9, 9]], [[10, 1, 2]]],
    [[[true, 10, 1, 2], [false, 20, 3, 4], [true, 30, 5, 6]], [[30, 5, 6]]],
    [[[true, 0, 1, 1], [true, 599, 2, 2], [true, 601, 3, 3]], [[599, 2, 2], [601, 3, 3]]],
    [[[true, 10, null, "x"]], [[10, 0, 0]]],
  ])("samples %j keep %j", (reports, kept) => {
    let history: ReturnType<typeof nextTrafficHistory> = [];
    for (const [running, time, up, down] of reports) {
      history = nextTrafficHistory(history, { running, traffic: { sample_time: time, upload_rate: up, download_rate: down } } as unknown as Snapshot);
    }
    expect(history.map((s) => [s.time, s.up, s.down])).toEqual(kept);
  });
});
