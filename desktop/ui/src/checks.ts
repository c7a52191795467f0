// The checks page's own state: results per route and route generation, the check that runs, and
// the client launch check with its repair rounds. The overview starts client checks too, so this
// lives beside the controller rather than in the view.
import type { PageController } from "./controller";
import { pendingRepairs, runRepairRounds } from "./domain/launchCheck";
import { usableNodes } from "./domain/nodes";
import { routesOf } from "./domain/routes";
import { obj, text } from "./domain/values";
import type { BrowserReportDocument, PlatformCheckDocument } from "./contract/backend";
import type {
  ActionName,
  ActionPayload,
  ActionProgress,
  ActionValue,
  AllChecksDocument,
  ClientCheckItemDocument,
  ClientCheckReportDocument,
  FingerprintDocument,
  ObservationDocument,
  RegionOutcomeDocument,
  ReputationDocument,
} from "./contract/actions";
import type { RunOptions } from "./controller";

export type CheckKind = "" | "ip" | "fingerprint" | "platform" | "browser" | "all";

export const CHECK_ACTIONS = {
  ip: "reputation",
  fingerprint: "exit_fingerprint",
  platform: "platform_check",
  browser: "browser_check",
  all: "all_checks",
} as const satisfies Readonly<Record<Exclude<CheckKind, "">, ActionName>>;

// The platform check's value, or its progress (targets so far), or the failed check's error.
export type PlatformResult = Partial<PlatformCheckDocument> & { error?: unknown };
// The reputation check's report, or the failed check's error.
export type ReputationResult = Partial<ReputationDocument> & { error?: string };
// The fingerprint check's report, or the failed check's error.
export type FingerprintResult = Partial<FingerprintDocument> & { error?: unknown };

export interface RouteResults {
  reputation?: ReputationResult;
  fingerprint?: FingerprintResult;
  platform?: PlatformResult;
  browser?: BrowserReportDocument;
  // The combined checks' Chrome region step: skipped for another route, or failed.
  region?: RegionOutcomeDocument;
  allPending?: boolean;
  allFinished?: boolean;
  finishedAt?: number;
}

// The combined checks give the browser check's leak report beside its opening record, or the
// check's error; the browser check alone gives only where the page was opened.
function browserResult(v: AllChecksDocument["browser"] | ActionValue<"browser_check">, route: string): BrowserReportDocument | undefined {
  // A reply without a value reads as true.
  if (!v || typeof v !== "object") return undefined;
  if ("report" in v) return v.report;
  if ("error" in v) return { status: "error", summary: v.error, via: route };
  return undefined;
}

// The combined checks' value, or an observation of them while they run (the checks so far), or
// the route checks a client check ran.
export function observedResults(o: ObservationDocument, route: string): RouteResults {
  const patch: RouteResults = {};
  if (o.ip) patch.reputation = o.ip;
  if (o.fingerprint) patch.fingerprint = o.fingerprint;
  if (o.platform) patch.platform = o.platform;
  if (o.region) patch.region = o.region;
  const browser = browserResult(o.browser ?? null, route);
  if (browser) patch.browser = browser;
  return patch;
}

export interface ClientCheck {
  client: string;
  route: string;
  state: "checking" | "repairing" | "done" | "failed";
  report: ClientCheckReportDocument | null;
  items: ClientCheckItemDocument[];
  note: string;
}

export interface ChecksState {
  results: Readonly<Record<string, RouteResults>>;
  running: CheckKind;
  runningRoute: string;
  client: ClientCheck | null;
  selectedRoute: string;
}

const STATUS_WORDS: Record<string, string> = { ready: "可启动", launched: "已请求启动", missing: "未安装", blocked: "需修复" };

// An item's verdict as the panel words it; an unknown one is shown as it comes.
const ITEM_WORDS: Record<string, string> = { pass: "通过", warning: "注意", skipped: "已跳过", fail: "未通过" };

export function itemStatusWord(status: string): string {
  return ITEM_WORDS[status] ?? status;
}

export function clientStatusWord(check: ClientCheck): string {
  if (check.state === "checking") return "检测中";
  if (check.state === "repairing") return "修复中…";
  if (check.state === "failed") return "检测失败";
  return STATUS_WORDS[text(check.report?.status)] ?? text(check.report?.status);
}

export function resultsKey(route: string, generation: unknown): string {
  return `${route}\n${String(generation)}`;
}

export class ChecksModel {
  private state: ChecksState = { results: {}, running: "", runningRoute: "", client: null, selectedRoute: "" };
  private listeners = new Set<() => void>();
  constructor(private page: PageController) {}

  getState = (): ChecksState => this.state;
  subscribe = (l: () => void): (() => void) => {
    this.listeners.add(l);
    return () => this.listeners.delete(l);
  };
  private set(patch: Partial<ChecksState>): void {
    this.state = { ...this.state, ...patch };
    for (const l of [...this.listeners]) l();
  }

  selectRoute(route: string): void {
    this.set({ selectedRoute: route });
  }

  private generation(): unknown {
    return this.page.getState().snapshot.route_generation;
  }

  resultsFor(route: string): RouteResults {
    return this.state.results[resultsKey(route, this.generation())] ?? {};
  }

  private patchResults(route: string, generation: unknown, patch: RouteResults): void {
    const key = resultsKey(route, generation);
    // Results of an older generation are dropped as soon as a newer one is written.
    const kept = Object.fromEntries(Object.entries(this.state.results).filter(([k]) => k.split("\n")[1] === String(generation)));
    this.set({ results: { ...kept, [key]: { ...kept[key], ...patch } } });
  }

  private mergeObservation(route: string, generation: unknown, observation: ObservationDocument): void {
    // An observation holds the combined checks finished so far, under the reply's own names.
    const patch = observedResults(observation, route);
    if (Object.keys(patch).length) this.patchResults(route, generation, patch);
  }

  async run(kind: Exclude<CheckKind, "">, route: string): Promise<unknown> {
    const generation = this.generation();
    const payload = { via: { kind: "route", name: route } };
    const withProgress = kind === "platform" || kind === "all";
    if (kind === "all") this.patchResults(route, generation, { allPending: true, allFinished: false });
    const onProgress = (u: ActionProgress<"all_checks" | "platform_check">) => {
      if ("observation" in u) this.mergeObservation(route, generation, u.observation);
    };
    const options = { onProgress: withProgress ? onProgress : undefined };
    const call = <A extends (typeof CHECK_ACTIONS)[keyof typeof CHECK_ACTIONS]>(action: A) =>
      this.page.run(action, payload as ActionPayload<A>, options as RunOptions<A>);
    const patch: RouteResults = {};
    let value: unknown = false;
    if (kind === "ip") {
      const v = (value = await call("reputation"));
      if (v !== false) patch.reputation = v;
    } else if (kind === "fingerprint") {
      const v = (value = await call("exit_fingerprint"));
      if (v !== false) patch.fingerprint = v;
    } else if (kind === "platform") {
      const v = (value = await call("platform_check"));
      if (v !== false) patch.platform = v;
    } else if (kind === "browser") {
      // The check's reply is where its report will be, not the report: that comes with the snapshot.
      const v = (value = await call("browser_check"));
      if (v !== false) patch.browser = browserResult(v, route);
    } else {
      const v = (value = await call("all_checks"));
      Object.assign(patch, { allPending: false, allFinished: v !== false, finishedAt: Date.now() / 1000 });
      if (v !== false) Object.assign(patch, observedResults(v, route));
    }
    if (value !== false || kind === "all") this.patchResults(route, generation, patch);
    return value;
  }

  // Wraps run so the page knows which kind of check is in progress.
  async start(kind: Exclude<CheckKind, "">, route: string): Promise<unknown> {
    if (this.page.getState().slots.busy) return this.page.run(CHECK_ACTIONS[kind]);
    this.set({ running: kind, runningRoute: route });
    try {
      return await this.run(kind, route);
    } finally {
      this.set({ running: "", runningRoute: "" });
    }
  }

  async launchClient(client: string, route: string): Promise<void> {
    const page = this.page;
    const st = page.getState();
    if (!st.ready || this.state.client?.state === "checking" || this.state.client?.state === "repairing") return;
    page.go("checks", route);
    const generation = this.generation();
    const check = async (): Promise<ClientCheckReportDocument | null> => {
      const value = await page.run(
        "check_launch_client",
        { client, via: { kind: "route", name: route } },
        {
          onProgress: (u) => {
            if ("observation" in u) this.mergeObservation(route, generation, u.observation);
            else if (u.client === client) this.updateClient({ items: u.checks });
          },
        },
      );
      if (typeof value !== "object") return null;
      this.mergeClientObservations(value, route);
      return value;
    };
    this.set({ client: { client, route, state: "checking", report: null, items: [], note: "" } });
    const report = await check();
    if (!report) {
      this.updateClient({ state: "failed", note: "未取得客户端检测结果，请重新检测。" });
      return;
    }
    this.updateClient({ report, items: report.checks });
    // A build without the installer's digest offers no download ("retry" instead).
    if (report.status === "missing" && report.repair === "download") {
      page.openModal({ kind: "client-download", client, cli: report.mode === "cli" });
    }
    if (report.status !== "blocked" || pendingRepairs(report, new Set()).length === 0) {
      this.updateClient({ state: "done" });
      return;
    }
    this.updateClient({ state: "repairing" });
    const errors: string[] = [];
    const outcome = await runRepairRounds(report, {
      route,
      platform: page.platform(),
      repair: (step) => page.run(step.action, step.payload, { onError: (e) => errors.push(e) }),
      recheck: async () => {
        this.updateClient({ state: "checking" });
        const next = await check();
        if (next) this.updateClient({ report: next, items: next.checks, state: "repairing" });
        return next;
      },
      progress: (note) => this.updateClient({ note }),
    });
    this.updateClient({ state: outcome.report ? "done" : "failed", note: outcome.note });
    if (errors.length) page.showError(errors.join(" "));
  }

  // A repair the page cannot apply by itself: the report's single `repair`, offered as a button.
  async otherRepair(): Promise<void> {
    const check = this.state.client;
    if (!check) return;
    const { client, route } = check;
    const word = typeof check.report?.repair === "string" ? check.report.repair : "retry";
    const page = this.page;
    switch (word) {
      case "guard":
        if ((await page.run("check", { name: route })) !== false) await this.launchClient(client, route);
        return;
      case "route":
      case "exit": {
        // Without that route the user starts from a new one, as the guide's first route.
        const snapshot = page.getState().snapshot;
        if (routesOf(snapshot).some((r) => r.name === route)) page.openModal({ kind: "route", name: route, recheckClient: client });
        else page.openModal(usableNodes(snapshot).length ? { kind: "route", recheckClient: client } : { kind: "import", first: true });
        return;
      }
      case "routing":
        page.go("routing", { claude: "claude", chatgpt: "gpt", antigravity: "google" }[client] ?? "");
        return;
      case "bindings":
        page.go("apps");
        return;
      case "download": {
        const modes = obj(page.getState().snapshot.client_launch_modes);
        page.openModal({ kind: "client-download", client, cli: modes[client] === "cli" });
        return;
      }
      default:
        await this.launchClient(client, route);
    }
  }

  // The route checks a client check ran on its way count as the checks page's own results while
  // they belong to the route and its current generation and the core still runs.
  private mergeClientObservations(report: ClientCheckReportDocument, route: string): void {
    const observations = report.observations;
    const snapshot = this.page.getState().snapshot;
    if (!observations || observations.via !== route || !snapshot.running) return;
    if (observations.generation !== snapshot.route_generation) return;
    const patch = observedResults(observations, route);
    if (Object.keys(patch).length) this.patchResults(route, observations.generation, patch);
  }

  private updateClient(patch: Partial<ClientCheck>): void {
    if (this.state.client) this.set({ client: { ...this.state.client, ...patch } });
  }
}
