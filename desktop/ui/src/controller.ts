// The page's frame state: snapshot polling and merge, window visibility, the local action slots,
// confirmations, notices, update prompts and preferences. Views read it through the store
// interface and act only through run, ask and the few direct preference saves.
import { actionLabel, isLongTask, isStopLike, waitNotice } from "./actions";
import { NOT_CONNECTED, bridgePlatform, type ActionReply, type Bridge, type Snapshot } from "./bridge";
import { BUILD_ID } from "./build";
import { commonReplyOf, type ActionName, type ActionPayload, type ActionProgress, type ActionValue } from "./contract/actions";
import { routesActive } from "./domain/routes";
import { markOnce } from "./marks";
import { INITIAL_SNAPSHOT, deepEqual, mergeSnapshot } from "./merge";
import {
  STORAGE_KEYS,
  SIDEBAR_DEFAULT,
  applyTheme,
  clampSidebarWidth,
  isTheme,
  readStorage,
  storedSidebarWidth,
  writeStorage,
  type Theme,
} from "./prefs";
import { onlineVersionAllowed, shouldStoreDeclined } from "./version";

export const POLL_INTERVAL_MS = 1000;
export const LOST_AFTER_MS = 15000;
export const NOTICE_MS = 5000;
export const SIDEBAR_SAVE_DELAY_MS = 350;
export const SIDEBAR_RETRY_MS = 750;
export const SIDEBAR_SAVE_ATTEMPTS = 3;
export const PROBE_MAX_AGE_MS = 300_000;

export const UI_MISMATCH = "界面与桌面服务版本不一致，请重新打开新版。";
// The top bar's TUN switch: it prepares the TUN service, which captures where no elevated
// relaunch exists.
export const TUN_SWITCH_LABEL = "TUN";
export const NO_ELEVATED_RELAUNCH = `Linux 版 Tarvel 不会以 root 身份重新打开；应用接管请打开顶栏的「${TUN_SWITCH_LABEL}」开关。`;

export type Connection = "" | "reconnecting" | "lost";

export interface ConfirmRequest {
  title: string;
  text: string;
  label: string;
  action: ActionName;
  payload?: unknown;
  stops?: boolean;
  // Runs with the action's result once it succeeded.
  after?: (value: unknown) => void;
  // Replaces the single action when confirming starts a sequence of its own.
  perform?: () => Promise<unknown>;
}

export interface Notice {
  text: string;
  inDialog: boolean;
  id: number;
}

export interface UpdatePrompt {
  kind: "local" | "online";
  key: string;
  version: string;
  staged: boolean;
  running: boolean;
  error: string;
}

export interface Modal {
  kind: string;
  [key: string]: unknown;
}

export interface Slots {
  busy: string;
  stopping: string;
  checking: string;
}

export interface TrafficSample {
  time: number;
  up: number;
  down: number;
}

export const TRAFFIC_WINDOW_S = 600;

// Samples from the snapshot's traffic report, by sample time, for the last ten minutes; emptied
// whenever the core is not running.
export function nextTrafficHistory(history: TrafficSample[], snapshot: Snapshot): TrafficSample[] {
  if (snapshot.running !== true) return history.length ? [] : history;
  const t = snapshot.traffic;
  if (typeof t !== "object" || t === null) return history;
  const r = t as Record<string, unknown>;
  const time = typeof r.sample_time === "number" ? r.sample_time : NaN;
  if (!Number.isFinite(time) || (history.length && history[history.length - 1].time >= time)) return history;
  const sample = { time, up: Number(r.upload_rate) || 0, down: Number(r.download_rate) || 0 };
  return [...history.filter((x) => x.time > time - TRAFFIC_WINDOW_S), sample];
}

export interface PageState {
  snapshot: Snapshot;
  traffic: TrafficSample[];
  ready: boolean;
  connection: Connection;
  windowHidden: boolean;
  documentHidden: boolean;
  slots: Slots;
  notice: Notice | null;
  error: string;
  confirm: ConfirmRequest | null;
  modal: Modal | null;
  prompt: UpdatePrompt | null;
  theme: Theme;
  sidebarWidth: number;
  page: string;
  focus: string;
  // A service the target page narrows to beside the focused route (the connections' filter).
  focusService: string;
  homeTab: string;
  activityTab: string;
  // The node source picked in the node list; the sidebar's badge counts it too.
  nodeSource: string | null;
  failed: boolean;
}

export interface RunOptions<A extends ActionName = ActionName> {
  closeOnSuccess?: boolean;
  // The action's progress updates as it declares them.
  onProgress?: (update: ActionProgress<A>) => void;
  onError?: (error: string) => void;
}

// The options as the call runs them, whatever the action.
type CallOptions = Omit<RunOptions, "onProgress"> & { onProgress?: (update: unknown) => void };

export interface ControllerEnv {
  bridge: () => Bridge | undefined;
  storage?: Storage;
  window: Window;
  document: Document;
  now?: () => number;
  uuid?: () => string;
}

type Listener = () => void;

function record(value: unknown): Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value) ? (value as Record<string, unknown>) : {};
}

// A successful run's value: the reply's value, or true for a reply without one.
export type RunValue<A extends ActionName> = NonNullable<ActionValue<A>> | (null extends ActionValue<A> ? true : never);


function errorText(err: unknown): string {
  if (err instanceof Error) return err.message || String(err);
  return typeof err === "string" ? err : String(err);
}

export function pageBusy(state: PageState): boolean {
  const busy = state.snapshot.busy;
  return state.slots.busy !== "" || state.slots.stopping !== "" || (typeof busy === "string" && busy !== "");
}

export function can_stop(state: PageState): boolean {
  const busy = state.snapshot.busy;
  return (
    state.ready &&
    state.slots.stopping === "" &&
    (busy === "" || busy === undefined) &&
    (state.slots.busy === "" || isLongTask(state.slots.busy))
  );
}

export function pageVisible(state: PageState): boolean {
  return !state.windowHidden && !state.documentHidden;
}

export function quitConfirm(running: boolean): ConfirmRequest {
  return {
    title: "退出 Tarvel？",
    text: running ? "退出会停止全部链路，应用可能恢复直连。" : "关闭桌面程序和托盘图标。",
    label: "退出",
    action: "quit",
    payload: {},
    stops: true,
  };
}

export function elevationConfirm(purpose: unknown): ConfirmRequest {
  return {
    title: "需要管理员权限",
    text:
      purpose === "guard"
        ? "请求授权并重新打开后，请再次点击保险丝操作；不会自动修改防火墙。"
        : "允许 Tarvel 请求系统授权并重新打开，随后启动已配置链路。",
    label: "请求授权并重启",
    action: "elevate",
    payload: { purpose },
  };
}

// The revisions a poll sends: none before the first settings view, then the configuration and
// node-test revisions, and the exit-stability revision once the page holds that part.
export function pollRevisions(snapshot: Snapshot): unknown[] {
  if (snapshot.config_revision === undefined) return [];
  const revisions: unknown[] = [snapshot.config_revision, record(snapshot.node_tests).revision ?? null];
  const stability = snapshot.exit_stability;
  if (typeof stability === "object" && stability !== null && !Array.isArray(stability)) {
    revisions.push(record(stability).revision ?? null);
  }
  return revisions;
}

export class PageController {
  private state: PageState;
  private listeners = new Set<Listener>();
  private env: ControllerEnv;
  private now: () => number;
  private inflight: Promise<void> | null = null;
  private forced: Promise<void> | null = null;
  private interval: ReturnType<typeof setInterval> | null = null;
  private failureSince: number | null = null;
  private windowEventSeen = false;
  private noticeSeq = 0;
  private noticeTimer: ReturnType<typeof setTimeout> | null = null;
  private openedPrompts = new Set<string>();
  private snapshotTheme: unknown = undefined;
  private snapshotSidebar: unknown = undefined;
  private sidebarSynced: number | null = null;
  private sidebarTimer: ReturnType<typeof setTimeout> | null = null;
  private sidebarGeneration = 0;
  private cleanups: Array<() => void> = [];
  private started = false;

  constructor(env: ControllerEnv) {
    this.env = env;
    this.now = env.now ?? (() => Date.now());
    const storedTheme = readStorage(env.storage, STORAGE_KEYS.theme);
    const bridge = env.bridge();
    this.state = {
      snapshot: { ...INITIAL_SNAPSHOT },
      traffic: [],
      ready: false,
      connection: "",
      // Until the shell answers, a window that may sit in the tray counts as hidden.
      windowHidden: typeof bridge?.windowHidden === "function",
      documentHidden: env.document.visibilityState === "hidden",
      slots: { busy: "", stopping: "", checking: "" },
      notice: null,
      error: "",
      confirm: null,
      modal: null,
      prompt: null,
      theme: isTheme(storedTheme) ? storedTheme : "system",
      sidebarWidth: clampSidebarWidth(
        storedSidebarWidth(readStorage(env.storage, STORAGE_KEYS.sidebarWidth)),
        env.window.innerWidth,
      ),
      page: "home",
      focus: "",
      focusService: "",
      homeTab: "routes",
      activityTab: "connections",
      nodeSource: null,
      failed: false,
    };
    applyTheme(env.document.documentElement, this.state.theme);
  }

  // ---- store interface -------------------------------------------------------------------

  getState = (): PageState => this.state;

  subscribe = (listener: Listener): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  private set(patch: Partial<PageState>): void {
    const before = this.state;
    this.state = { ...this.state, ...patch };
    if (pageVisible(before) !== pageVisible(this.state)) this.visibilityChanged();
    this.considerPrompt();
    for (const l of [...this.listeners]) l();
  }

  // ---- start-up and page events ----------------------------------------------------------

  start(): void {
    if (this.started) return;
    this.started = true;
    const { window: win, document: doc } = this.env;
    const on = (target: EventTarget, name: string, fn: (e: Event) => void) => {
      target.addEventListener(name, fn);
      this.cleanups.push(() => target.removeEventListener(name, fn));
    };
    on(win, "tarvel-ready", () => void this.poll());
    on(win, "tarvel-changed", () => void this.forcePoll());
    on(win, "tarvel-window", (e) => {
      this.windowEventSeen = true;
      this.set({ windowHidden: record((e as CustomEvent).detail).hidden === true });
    });
    on(win, "tarvel-quit-request", () => {
      if (!this.state.failed) this.ask(quitConfirm(this.state.snapshot.running === true));
    });
    on(win, "tarvel-routes", () => this.go("home"));
    on(doc, "visibilitychange", () => this.set({ documentHidden: doc.visibilityState === "hidden" }));
    on(win, "resize", () => this.setSidebarWidth(this.state.sidebarWidth));

    const bridge = this.env.bridge();
    if (bridge && typeof bridge.windowHidden === "function") {
      bridge.windowHidden().then(
        (hidden) => {
          if (!this.windowEventSeen) this.set({ windowHidden: hidden === true });
        },
        () => {
          if (!this.windowEventSeen) this.set({ windowHidden: false });
        },
      );
    }
    void this.poll();
    if (pageVisible(this.state)) this.startInterval();
  }

  dispose(): void {
    for (const c of this.cleanups.splice(0)) c();
    this.stopInterval();
    if (this.noticeTimer) clearTimeout(this.noticeTimer);
    if (this.sidebarTimer) clearTimeout(this.sidebarTimer);
    this.sidebarGeneration++;
  }

  private startInterval(): void {
    this.stopInterval();
    this.interval = setInterval(() => void this.poll(), POLL_INTERVAL_MS);
  }

  private stopInterval(): void {
    if (this.interval !== null) clearInterval(this.interval);
    this.interval = null;
  }

  private visibilityChanged(): void {
    if (!this.started) return;
    if (pageVisible(this.state)) {
      void this.poll();
      this.startInterval();
    } else {
      this.stopInterval();
    }
  }

  // ---- polling ---------------------------------------------------------------------------

  // One request at a time: a poll asked for while one is in flight shares its result.
  poll(): Promise<void> {
    const bridge = this.env.bridge();
    if (!bridge || !pageVisible(this.state)) return Promise.resolve();
    if (this.inflight) return this.inflight;
    const request = (async () => {
      try {
        markOnce("snapshot-asked");
        const reply = await bridge.snapshot(...pollRevisions(this.state.snapshot));
        markOnce("snapshot-answered");
        this.pollSucceeded(record(reply));
      } catch {
        this.pollFailed();
      }
    })();
    this.inflight = request.finally(() => {
      this.inflight = null;
    });
    return this.inflight;
  }

  // A change during a request must not be missed: wait for the one in flight, then ask again.
  // Forced polls that arrive meanwhile share that next request.
  forcePoll(): Promise<void> {
    if (!this.inflight) return this.poll();
    if (!this.forced) {
      this.forced = this.inflight.then(() => {
        this.forced = null;
        return this.poll();
      });
    }
    return this.forced;
  }

  private pollSucceeded(reply: Record<string, unknown>): void {
    const snapshot = mergeSnapshot(this.state.snapshot, reply);
    // What was measured through the routes says nothing once they stop.
    if (routesActive(this.state.snapshot) && !routesActive(snapshot)) {
      for (const name of ["trace", "trace-probe", "trace-details", "exit-summary", "check"]) this.dropProbe(name);
    }
    this.failureSince = null;
    const wasReady = this.state.ready;
    if (snapshot.ui_build === BUILD_ID && !this.state.failed) this.env.window.__tarvelReady = true;
    const patch: Partial<PageState> = {
      snapshot,
      traffic: nextTrafficHistory(this.state.traffic, snapshot),
      ready: true,
      connection: "",
    };
    Object.assign(patch, this.preferencesFrom(snapshot, !wasReady));
    // A reply equal to what the page holds keeps every member's identity: nothing to redraw.
    const current = this.state as unknown as Record<string, unknown>;
    if (Object.entries(patch).every(([key, value]) => current[key] === value)) return;
    this.set(patch);
  }

  private pollFailed(): void {
    const now = this.now();
    this.failureSince ??= now;
    this.set({ connection: now - this.failureSince >= LOST_AFTER_MS ? "lost" : "reconnecting" });
  }

  // ---- preferences -----------------------------------------------------------------------

  private preferencesFrom(snapshot: Snapshot, firstReady: boolean): Partial<PageState> {
    const prefs = record(snapshot.ui_preferences);
    const patch: Partial<PageState> = {};
    const theme = prefs.theme;
    if ((firstReady || !deepEqual(theme, this.snapshotTheme)) && isTheme(theme) && theme !== this.state.theme) {
      this.storeTheme(theme);
      patch.theme = theme;
    }
    this.snapshotTheme = theme;

    const raw = prefs.sidebar_width;
    let adopt: number | null = null;
    if (firstReady) {
      adopt = Number.isInteger(raw) ? (raw as number) : null;
      if (adopt === null) this.sidebarSynced = this.state.sidebarWidth;
    } else if (!deepEqual(raw, this.snapshotSidebar)) {
      adopt = Number.isInteger(raw) ? (raw as number) : SIDEBAR_DEFAULT;
    }
    this.snapshotSidebar = raw;
    if (adopt !== null) {
      const width = clampSidebarWidth(adopt, this.env.window.innerWidth);
      this.cancelSidebarSave();
      this.sidebarSynced = width;
      writeStorage(this.env.storage, STORAGE_KEYS.sidebarWidth, String(width));
      patch.sidebarWidth = width;
    }
    return patch;
  }

  private storeTheme(theme: Theme): void {
    applyTheme(this.env.document.documentElement, theme);
    writeStorage(this.env.storage, STORAGE_KEYS.theme, theme);
  }

  pickTheme(theme: Theme): void {
    this.storeTheme(theme);
    this.set({ theme });
    this.env.bridge()?.call("save_ui_preferences", { theme }).catch(() => undefined);
  }

  setSidebarWidth(width: number): void {
    const next = clampSidebarWidth(width, this.env.window.innerWidth);
    if (next !== this.state.sidebarWidth) {
      writeStorage(this.env.storage, STORAGE_KEYS.sidebarWidth, String(next));
      this.set({ sidebarWidth: next });
    }
    if (this.state.ready && this.sidebarSynced !== next) this.scheduleSidebarSave();
    else if (this.sidebarSynced === next) this.cancelSidebarSave();
  }

  private cancelSidebarSave(): void {
    if (this.sidebarTimer) clearTimeout(this.sidebarTimer);
    this.sidebarTimer = null;
    this.sidebarGeneration++;
  }

  private scheduleSidebarSave(): void {
    this.cancelSidebarSave();
    const generation = this.sidebarGeneration;
    const attempt = (n: number) => {
      this.sidebarTimer = null;
      const width = this.state.sidebarWidth;
      const retry = () => {
        if (generation !== this.sidebarGeneration || n >= SIDEBAR_SAVE_ATTEMPTS) return;
        this.sidebarTimer = setTimeout(() => attempt(n + 1), SIDEBAR_RETRY_MS);
      };
      const bridge = this.env.bridge();
      if (!bridge) return retry();
      bridge.call("save_ui_preferences", { sidebar_width: width }).then(
        (reply) => {
          if (generation !== this.sidebarGeneration) return;
          if (record(reply).ok === true) this.sidebarSynced = width;
          else retry();
        },
        retry,
      );
    };
    this.sidebarTimer = setTimeout(() => attempt(1), SIDEBAR_SAVE_DELAY_MS);
  }

  // ---- navigation, notices, dialogs -------------------------------------------------------

  // Every page change clears the error banner; going home always shows the route tab.
  go(page: string, focus = "", service = ""): void {
    const patch: Partial<PageState> = { page, focus, focusService: service, error: page === this.state.page ? this.state.error : "" };
    // A dialog belongs to the page it was opened from.
    if (page !== this.state.page) patch.modal = null;
    if (page === "home") patch.homeTab = "routes";
    this.set(patch);
  }

  setNodeSource(source: string): void {
    this.set({ nodeSource: source });
  }

  setTab(which: "homeTab" | "activityTab", tab: string): void {
    this.set({ [which]: tab });
  }

  platform(): string {
    return bridgePlatform(this.env.bridge());
  }

  // Linux never starts Tarvel again as root, so a relaunch offer there would lead nowhere.
  relaunchesElevated(): boolean {
    return this.platform() !== "Linux";
  }

  showNotice(text: string): void {
    const id = ++this.noticeSeq;
    if (this.noticeTimer) clearTimeout(this.noticeTimer);
    this.noticeTimer = setTimeout(() => {
      if (this.state.notice?.id === id) this.set({ notice: null });
    }, NOTICE_MS);
    this.set({ notice: { text, id, inDialog: this.state.modal !== null || this.state.confirm !== null || this.state.prompt !== null } });
  }

  showError(text: string): void {
    this.set({ error: text });
  }

  clearError(): void {
    this.set({ error: "" });
  }

  openModal(modal: Modal): void {
    this.set({ modal });
  }

  closeModal(): void {
    this.set({ modal: null });
  }

  ask(confirm: ConfirmRequest): void {
    this.set({ confirm });
  }

  cancelConfirm(): void {
    this.set({ confirm: null });
  }

  acceptConfirm(): Promise<unknown> {
    const confirm = this.state.confirm;
    if (!confirm) return Promise.resolve(false);
    this.set({ confirm: null });
    if (confirm.perform) return confirm.perform();
    return this.run(confirm.action, confirm.payload ?? {}).then((value) => {
      if (value !== false) confirm.after?.(value);
      return value;
    });
  }

  markFailed(): void {
    this.env.window.__tarvelFailed = true;
    this.env.window.__tarvelReady = false;
    this.set({ failed: true });
  }

  // ---- actions ---------------------------------------------------------------------------

  // The action's declared value, or false when it failed (the page has shown why).
  async run<A extends ActionName>(action: A, payload?: ActionPayload<A>, options: RunOptions<A> = {}): Promise<RunValue<A> | false> {
    return (await this.runAny(action, payload ?? {}, options as CallOptions)) as RunValue<A> | false;
  }

  private async runAny(action: ActionName, payload: unknown, options: CallOptions): Promise<unknown> {
    const fail = (text: string) => {
      if (options.onError) options.onError(text);
      else this.set({ error: text });
    };
    const uiBuild = this.state.snapshot.ui_build;
    if (uiBuild !== undefined && uiBuild !== null && uiBuild !== BUILD_ID && action !== "restart" && action !== "quit") {
      fail(UI_MISMATCH);
      return false;
    }
    const { slots } = this.state;
    const stopLike = isStopLike(action, payload);
    const stopsBesideLongTask = stopLike && slots.busy !== "" && isLongTask(slots.busy);
    let blocking = "";
    if (slots.stopping) blocking = slots.stopping;
    else if (slots.busy && !stopsBesideLongTask) blocking = slots.busy;
    else if (action === "check" && slots.checking) blocking = slots.checking;
    if (blocking) {
      this.showNotice(waitNotice(blocking));
      return false;
    }
    const slot: keyof Slots = action === "check" ? "checking" : stopsBesideLongTask ? "stopping" : "busy";
    this.set({ slots: { ...this.state.slots, [slot]: action }, error: "" });
    try {
      const bridge = this.env.bridge();
      if (!bridge) throw new Error(NOT_CONNECTED);
      const reply = await this.callWithProgress(bridge, action, payload, options.onProgress);
      if (record(reply).ok !== true) {
        if (action === "fix_webrtc" || action === "undo_webrtc_fix") await this.forcePoll();
        const error = record(reply).error;
        fail(typeof error === "string" ? error : "操作失败");
        return false;
      }
      await this.forcePoll();
      const value = (reply as { value?: unknown }).value;
      const v = commonReplyOf(value);
      if (options.closeOnSuccess && v.cancelled !== true) this.closeModal();
      if (v.elevation_required === true) {
        if (this.relaunchesElevated()) this.ask(elevationConfirm(v.purpose));
        else this.showNotice(NO_ELEVATED_RELAUNCH);
      }
      else if (typeof v.detail === "string" && action !== "test_chain" && action !== "check_launch_client") {
        this.showNotice(v.detail);
      }
      return value === undefined || value === null ? true : value;
    } catch (err) {
      fail(errorText(err));
      return false;
    } finally {
      this.set({ slots: { ...this.state.slots, [slot]: "" } });
    }
  }

  private async callWithProgress(
    bridge: Bridge,
    action: string,
    payload: unknown,
    onProgress?: (update: unknown) => void,
  ): Promise<ActionReply> {
    if (!onProgress) return bridge.call(action, payload);
    const checkId = this.env.uuid ? this.env.uuid() : crypto.randomUUID();
    const listener = (e: Event) => {
      const detail = record((e as CustomEvent).detail);
      if (detail.id === checkId) onProgress(detail.update);
    };
    this.env.window.addEventListener("tarvel-check-progress", listener);
    try {
      return await bridge.call(action, { ...record(payload), check_id: checkId });
    } finally {
      this.env.window.removeEventListener("tarvel-check-progress", listener);
    }
  }

  // ---- update prompts --------------------------------------------------------------------

  // The key of the local release waiting for a restart, or "" when there is none.
  localUpdateKey(): string {
    const s = this.state.snapshot;
    const uiBuild = s.ui_build;
    const mismatch = typeof uiBuild === "string" && uiBuild !== BUILD_ID;
    if (s.update_available !== true && !mismatch) return "";
    const rev = s.update_revision;
    return "desktop:" + (typeof rev === "string" && rev ? rev : typeof uiBuild === "string" && uiBuild ? uiBuild : BUILD_ID);
  }

  // The settings page offers a declined local prompt again on the user's request.
  showLocalPrompt(): void {
    const key = this.localUpdateKey();
    if (!key || this.state.prompt) return;
    this.openedPrompts.add(key);
    this.set({ prompt: { kind: "local", key, version: "", staged: false, running: false, error: "" } });
  }

  private pendingPrompt(): UpdatePrompt | null {
    const s = this.state.snapshot;
    const key = this.localUpdateKey();
    if (key && !this.openedPrompts.has(key) && readStorage(this.env.storage, STORAGE_KEYS.dismissedUpdate) !== key) {
      return { kind: "local", key, version: "", staged: false, running: false, error: "" };
    }
    const startup = record(s.startup_update);
    if (startup.available === true && typeof startup.version === "string" && startup.version) {
      const recommended = record(s.recommended_update);
      const staged = recommended.available === true && recommended.staged === true && recommended.version === startup.version;
      const version = startup.version;
      const key = "online:" + version;
      if (!this.openedPrompts.has(key) && onlineVersionAllowed(version, readStorage(this.env.storage, STORAGE_KEYS.dismissedRecommendation))) {
        return { kind: "online", key, version, staged, running: false, error: "" };
      }
    }
    return null;
  }

  private considerPrompt(): void {
    const st = this.state;
    if (st.prompt || !st.ready || st.connection !== "" || st.modal || st.confirm || !pageVisible(st)) return;
    if (st.failed || pageBusy(st) || st.snapshot.auto_software_updates === false) return;
    const prompt = this.pendingPrompt();
    if (!prompt) return;
    this.openedPrompts.add(prompt.key);
    this.set({ prompt });
  }

  declinePrompt(): void {
    const prompt = this.state.prompt;
    if (!prompt || prompt.running) return;
    if (prompt.kind === "local") writeStorage(this.env.storage, STORAGE_KEYS.dismissedUpdate, prompt.key);
    else if (shouldStoreDeclined(prompt.version, readStorage(this.env.storage, STORAGE_KEYS.dismissedRecommendation))) {
      writeStorage(this.env.storage, STORAGE_KEYS.dismissedRecommendation, prompt.version);
    }
    this.set({ prompt: null });
  }

  // Closes the prompt without counting it as declined (its window failed to show).
  closePrompt(): void {
    this.set({ prompt: null });
  }

  async acceptPrompt(): Promise<void> {
    const prompt = this.state.prompt;
    if (!prompt || prompt.running) return;
    const update = (patch: Partial<UpdatePrompt>) => {
      if (this.state.prompt?.key === prompt.key) this.set({ prompt: { ...this.state.prompt, ...patch } });
    };
    if (prompt.kind === "local") {
      this.set({ prompt: null });
      await this.run("restart");
      return;
    }
    update({ running: true, error: "" });
    const onError = (error: string) => update({ error });
    const payload = { version: prompt.version };
    if (!prompt.staged && (await this.run("stage_update", payload, { onError })) === false) {
      update({ running: false });
      return;
    }
    if ((await this.run("apply_update", payload, { onError })) === false) {
      update({ running: false });
      return;
    }
    if (this.state.prompt?.key === prompt.key) this.set({ prompt: null });
  }

  // ---- probe cache: named entries that count as absent after 300 s -------------------------

  private probes = new Map<string, { key: string; at: number; value?: unknown }>();

  probe(name: string): { key: string; at: number; value?: unknown } | undefined {
    const entry = this.probes.get(name);
    if (entry && this.now() - entry.at > PROBE_MAX_AGE_MS) return undefined;
    return entry;
  }

  // The entry whatever its age.
  peekProbe(name: string): { key: string; at: number; value?: unknown } | undefined {
    return this.probes.get(name);
  }

  putProbe(name: string, key: string, value?: unknown): void {
    this.probes.set(name, { key, at: this.now(), value });
  }

  dropProbe(name: string): void {
    this.probes.delete(name);
  }

  // ---- helpers for views -----------------------------------------------------------------

  label(action: string): string | undefined {
    return actionLabel(action);
  }
}
