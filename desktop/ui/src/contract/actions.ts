// The page's actions: every action it calls, with the value of its success reply and, where the
// page builds one, its payload. The page's calls are typed by the action's name (Controller.run,
// direct), so an action missing here, or a member its reply does not declare, fails the type
// check; the page's tests check the recorded replies against the same declarations.
import { BrowserReport, CloudCheckValue, PlatformCheck, PlatformTarget } from "./backend";
import {
  anyValue,
  array,
  boolean,
  literal,
  nul,
  nullable,
  number,
  object,
  optional,
  record,
  string,
  union,
  validate,
  type Infer,
  type Schema,
} from "./schema";

const text = string;
const seconds = number;
// A reply the page only waits for, or hands on as it came without reading a member.
const unread = anyValue;

// ports: the checked port numbers and the TCP listeners found on them.
export const PortListener = object({ port: number, process: text, pid: number, address: text });
export const PortsReply = object({ ports: array(number), listeners: array(PortListener) });

// The core's own account of one probed connection: its rule, the chain of proxies it went
// through (the exit last) and the node that carried it.
export const InspectorSummary = object({
  rule: text,
  payload: text,
  chain: array(text),
  node: text,
  process: text,
  host: text,
  path: array(text),
});

// route_probe: each host with its verdict and the CDN trace's answer through the route.
export const RouteProbeItem = object({
  host: text,
  route: literal("direct", "proxy", "split", "failed", "unknown"),
  ok: boolean,
  status: optional(number),
  latency: optional(number),
  ip: optional(text),
  loc: optional(text),
  colo: optional(text),
  error: optional(text),
  clash: optional(nullable(InspectorSummary)),
});
export const RouteProbeReply = object({
  checked_at: seconds,
  via: text,
  clash: boolean,
  results: array(RouteProbeItem),
  route_name: optional(nullable(text)),
});

// One item of the fingerprint report: its verdict is info, ok, warn, bad or unknown.
export const ReportItem = object({ key: text, label: text, value: text, verdict: text, detail: optional(text) }, { open: true });

// exit_fingerprint: the fingerprint page's facts with the purity services' items and score.
export const FingerprintReply = object({
  checked_at: seconds,
  source: text,
  ip: text,
  country: text,
  region: text,
  city: text,
  timezone: text,
  isp: text,
  organization: text,
  network: text,
  usage_type: text,
  tcp: object({ os: text, mtu: text, link_type: text, distance: text, ja4t: text }),
  verdict: text,
  items: array(ReportItem),
  summary: text,
  // The score and its source, with each service's own reading.
  purity: object({
    score: optional(number),
    source: optional(text),
    risk: optional(text),
    scamalytics_score: optional(nullable(number)),
    ippure_score: optional(nullable(number)),
    residential: optional(nullable(boolean)),
    broadcast: optional(nullable(boolean)),
    flags: optional(record(boolean)),
    blacklists: optional(record(boolean)),
  }),
  via: text,
  expected: text,
  mismatch: boolean,
});

// local_environment: what this machine is, as a web page could partly learn it.
export const LocalEnvironment = object({
  os: text,
  os_version: text,
  os_build: text,
  edition: text,
  arch: text,
  cpu: text,
  threads: number,
  memory_bytes: nullable(number),
  maker: text,
  model: text,
  board: text,
  displays: array(text),
  device_id: text,
  remote_session: boolean,
  virtual: text,
  virtual_display: boolean,
});

// reputation: the route's exit as the CDN trace (or an echo service) saw it, with the reputation
// service's rating when a key is stored and the service answered, else a note why not.
export const ReputationReply = object({
  checked_at: seconds,
  ip: text,
  loc: text,
  colo: text,
  latency: number,
  configured: boolean,
  note: optional(text),
  provider: optional(text),
  fraud_score: optional(anyValue),
  proxy: optional(anyValue),
  vpn: optional(anyValue),
  tor: optional(anyValue),
  ISP: optional(anyValue),
  ASN: optional(anyValue),
  organization: optional(anyValue),
  connection_type: optional(anyValue),
  country_code: optional(anyValue),
  via: text,
  expected: text,
  mismatch: boolean,
});

// browser_check: where the leak report page was opened, for which route and expected exit, with
// a sentence on whether the default browser opened it; the report itself comes with the snapshot.
export const BrowserCheckReply = object({ url: text, via: text, expected: text, detail: optional(text) });
// The combined checks wait for the page's report and hand it on beside its opening record.
const BrowserCheckReport = object({ url: text, via: text, expected: text, detail: optional(text), report: BrowserReport });

// One check of the combined checks: its value, or why it did not finish, or why it was left out.
const Failed = object({ error: text });
const Skipped = object({ skipped: text });

// The Chrome region step of the combined checks: left out for a route other than the
// overview's, failed, or the region check's own result.
export const RegionOutcome = union(Skipped, Failed, object({}, { open: true }));

// The route checks' outcomes by name (null for a check that gave nothing): the route and the
// route generation they were made for, the exit, platform, browser and guard checks, the
// fingerprint only in the combined checks, and the Chrome region step.
const routeChecks = {
  via: text,
  generation: number,
  ip: nullable(union(ReputationReply, Failed)),
  platform: nullable(union(PlatformCheck, Failed)),
  browser: nullable(union(BrowserCheckReport, Failed)),
  guard: nullable(anyValue),
  region: optional(RegionOutcome),
};

// all_checks: each check's outcome under its name, with the clients' reports unless they were
// left out.
export const AllChecksReply = object({
  ...routeChecks,
  fingerprint: nullable(union(FingerprintReply, Failed)),
  clients: optional(anyValue),
});

// The platform check's targets answered so far, while it runs.
const PlatformSoFar = object({ targets: array(PlatformTarget), via: text });

// A progress update of the route checks: one finished check under its name (the platform
// check also after each target), as the combined checks' reply holds it.
export const ObservationProgress = object({
  observation: object({
    ip: optional(nullable(union(ReputationReply, Failed))),
    platform: optional(nullable(union(PlatformCheck, PlatformSoFar, Failed))),
    browser: optional(nullable(union(BrowserCheckReport, Failed))),
    guard: optional(nullable(anyValue)),
    fingerprint: optional(nullable(union(FingerprintReply, Failed))),
    region: optional(RegionOutcome),
  }),
});

// One step of the client launch check: passed, worth a note, left out or failed, with the
// advice of a failed one.
export const ClientCheckItem = object({
  key: text,
  label: text,
  detail: text,
  status: literal("pass", "warning", "skipped", "fail"),
  fix: optional(text),
});

// check_launch_client: the client's launch check on a route. It is ready, launched, missing
// (the client is not installed) or blocked, with its steps, the failing step's repair word and
// the one-click repairs to run in turn; the route checks it ran on its way, the measured and
// the expected exit, and the platform target of a client other than Claude.
export const ClientCheckReport = object({
  client: text,
  route: text,
  status: literal("ready", "launched", "missing", "blocked"),
  launched: boolean,
  repair: nullable(text),
  checks: array(ClientCheckItem),
  mode: literal("desktop", "cli", "web"),
  detail: optional(text),
  missing: optional(literal(true)),
  expected: optional(text),
  observations: optional(object(routeChecks)),
  actual: optional(text),
  service: optional(union(PlatformTarget, object({}))),
  repairs: array(text),
});

// The client launch check's progress: its steps so far, or a route check it ran.
export const ClientCheckProgress = union(object({ client: text, checks: array(ClientCheckItem) }), ObservationProgress);

// A public-IP measurement of the trace: the address, or why there is none.
const Measured = object(
  {
    ok: boolean,
    ip: optional(text),
    latency: optional(number),
    loc: optional(text),
    colo: optional(text),
    location: optional(text),
    service: optional(text),
    error: optional(text),
    skipped: optional(boolean),
    reason: optional(text),
  },
  { open: true },
);

// Who serves the proxy the machine uses: a route of ours, nobody, or another program with a
// summary of its configuration file and what its controller said.
export const ProxyOwner = object({
  tarvel: boolean,
  route: optional(text),
  process: optional(text),
  pid: optional(number),
  client: optional(text),
  missing: optional(boolean),
  config: optional(nullable(object({ mode: text, rules: number, groups: number, providers: number }))),
  live: optional(object({ ok: boolean, error: optional(text), client: optional(text) }, { open: true })),
});

// network_trace: the machine's network as the trace found it.
export const NetworkTrace = object({
  checked_at: seconds,
  platform: text,
  interface: object({ name: text, gateway: text, address: text }),
  tuns: array(object({ name: text, tarvel: boolean, address: text })),
  env: record(text),
  proxy: object({
    enabled: boolean,
    server: text,
    pac: text,
    error: optional(text),
    scheme: optional(text),
    host: optional(text),
    port: optional(number),
    local: optional(boolean),
    owner: optional(ProxyOwner),
  }),
  direct: Measured,
  via_proxy: optional(Measured),
  system_routes: array(object({ destination: text, gateway: text, interface: text, metric: number })),
  controller_access: boolean,
});

// route_exit_details: each route in use with the exit address the page sent and where the
// location service places it (only the address when the service did not answer for it).
export const ExitDetails = object({ ip: text, country_code: optional(text), location: optional(text), operator: optional(text) });
export const RouteExitDetails = record(nullable(ExitDetails));

// subscription_detail: one subscription as stored, for its edit dialog and the address copy.
export const SubscriptionDetail = object({ id: nullable(text), url: nullable(text), name: text });

// cloud_status: the device's service as the server reports it; the three details are null when
// the server could not tell.
export const CloudStatus = object({
  state: literal("running", "stopped", "unreachable"),
  checked_at: seconds,
  reachable: boolean,
  active: nullable(boolean),
  enabled: nullable(boolean),
  listening: nullable(boolean),
});

// local_claude: what the scan found by where it sits. An item is found, missing or unknown;
// its size (with whether some of it could not be read) only when found.
export const LocalClaudeItem = object({
  id: text,
  field: text,
  status: literal("found", "missing", "unknown"),
  open: boolean,
  clear: boolean,
  size: optional(number),
  partial: optional(boolean),
  optional: optional(literal(true)),
  opt_in: optional(literal(true)),
  detail: optional(text),
});
export const LocalClaudeReport = object({
  default_browser: nullable(object({ name: text, supported: boolean })),
  browsers: array(
    object({
      key: text,
      name: text,
      default: boolean,
      state: literal("found", "missing", "unknown"),
      profiles: array(object({ name: text, items: array(LocalClaudeItem) })),
    }),
  ),
  desktop: array(LocalClaudeItem),
  cli: array(LocalClaudeItem),
  records: boolean,
});
// local_claude_clean: the scan after the clean-up, with who must quit first (nothing was
// touched then), what was cleared, what failed and why, and whether registry keys were backed up.
export const LocalClaudeCleaned = object({
  report: LocalClaudeReport,
  blocked: array(text),
  cleared: array(text),
  failed: array(object({ id: text, reason: text })),
  backup: boolean,
});

// chrome_region_check: the exit the route's port shows and the region Chrome's variations service
// gives through it, with what failed, the running Chrome's region (empty when none was read),
// the icon step's failure or the region the icon now starts Chrome in, and how long it holds.
export const ChromeRegionChecked = object({
  ip: text,
  exit_country: text,
  exit_ip_source: text,
  exit_country_source: text,
  errors: record(text),
  chrome_country: text,
  checked_at: seconds,
  follow_error: optional(text),
  launch_country: optional(text),
  session_country: text,
  route: text,
  generation: number,
  expires_at: seconds,
});

// connections: the core's open connections that pass the route and service filters (`total`)
// and the query (`matched`), newest first, each with where it entered and where it went; the
// counters the core keeps (null while zero).
export const ConnectionRow = object({
  id: text,
  host: text,
  client: text,
  port: text,
  network: text,
  process: text,
  entry: object({ kind: literal("tun", "smart", "port", "other"), name: text }),
  outcome: object({ kind: literal("route", "direct", "reject", "other"), name: text }),
  rule: text,
  upload: nullable(number),
  download: nullable(number),
  start: nullable(seconds),
});
export const ConnectionsView = object({
  running: boolean,
  total: number,
  matched: number,
  connections: array(ConnectionRow),
  upload_total: nullable(number),
  download_total: nullable(number),
});

// logs: the log's lines, each entry's time on its first line only; `missing` when there is no log.
export const LogLine = object({ time: text, level: text, text: text });
export const LogsReply = object({ source: literal("core", "app", "events"), lines: array(LogLine), missing: boolean });

// ip111: the exit address one outside page saw through the route, where that page places it,
// and, when it differs from the expected exit, that exit (with the address family the expected
// exit does not use, when that is why).
export const ExitSourceReply = object({
  ip: text,
  location: text,
  checked_at: nullable(seconds),
  request_ms: number,
  different_from: optional(text),
  unverified_family: optional(literal("IPv4", "IPv6")),
});

// pick_ssh_key, pick_binding_program: the chosen file, or nothing when the dialog was cancelled.
export const PickedFile = object({ path: optional(text) });

// export_template: where the template was saved and what it holds, or nothing when the save
// dialog was closed.
export const TemplateExported = nullable(object({ detail: text }));

// A file dialog the user closed without choosing.
const Cancelled = object({ cancelled: literal(true) });

// import_yaml: the first node the import added (by its name in the table), the applied
// template's sentence, or the closed file dialog.
export const YamlImported = union(Cancelled, object({ first_node: text }), object({ detail: text }));
// subscribe, edit_subscription: nothing; the snapshot shows the subscription.
const Nothing = nul;

// download_client: where the installer was saved and its size, or the closed save dialog.
export const ClientDownloaded = union(Cancelled, object({ path: text, bytes: number }));

// import_settings_transfer: by step, the picked file's token (pick), what the file holds
// (preview), the applied import's sentence (apply), nothing (cancel).
export const TransferCounts = object({ routes: number, nodes: number, subscriptions: number, profiles: number, cloud_devices: number });
export const TransferImportReply = nullable(union(Cancelled, object({ token: text }), TransferCounts, object({ detail: text })));

// send_diagnostics: the support service's reference for the uploaded package.
export const DiagnosticsSent = object({ reference_code: text });

// A proxy check's record: whether the route answered, its delay, the exit it reached against the
// expected one, with a sentence (null when there is nothing to say).
const CheckRecord = {
  checked_at: nullable(seconds),
  connection: text,
  exit: text,
  ip: nullable(text),
  latency: nullable(number),
  detail: nullable(text),
  expected: optional(text),
};

// test_chain: the whole chain's record (its last hop's) with each hop's own, by name and position.
export const TestChainReply = object(
  { ...CheckRecord, hops: array(object({ name: text, index: number, ...CheckRecord }, { open: true })) },
  { open: true },
);

// test_node: the node's record through a core of its own, reached directly or through the
// chosen upstream node.
export const TestNodeReply = object({ ...CheckRecord, via: literal("direct", "upstream") }, { open: true });

// check_cloud, sync_cloud: the server needs Mihomo first; `install_target` goes back as it came.
export const InstallPrompt = object(
  { install_required: literal(true), version: text, destination: text, path: text, install_target: text },
  { open: true },
);

// The members any action's value may carry that the page acts on for every action: a closed file
// dialog, a change that needs the service or an elevated restart (for what), a sentence to show.
export const CommonReply = object(
  { cancelled: optional(boolean), elevation_required: optional(boolean), purpose: optional(text), detail: optional(text) },
  { open: true },
);

// The common members of an action's value, when they have their declared shape (none otherwise).
export function commonReplyOf(value: unknown): Infer<typeof CommonReply> {
  return typeof value === "object" && value !== null && validate(CommonReply, value).length === 0 ? (value as Infer<typeof CommonReply>) : {};
}

// The replies by action. `unread` marks an action whose reply the page does not read.
export const ACTION_REPLIES = {
  all_checks: AllChecksReply,
  apply_subscription_update: unread,
  apply_update: unread,
  browser_check: BrowserCheckReply,
  cancel_client_download: unread,
  cancel_exit_stability: unread,
  cancel_node_tests: unread,
  check: unread,
  check_cloud: CloudCheckValue,
  check_launch_client: ClientCheckReport,
  check_update: unread,
  client_launch_mode: unread,
  chrome_region_auto: unread,
  chrome_region_check: ChromeRegionChecked,
  chrome_region_launch: unread,
  chrome_shortcut_auto: unread,
  chrome_shortcut_bind: unread,
  chrome_shortcut_unbind: unread,
  close_connections: unread,
  cloud_status: CloudStatus,
  connections: ConnectionsView,
  delete_binding: unread,
  delete_cloud: unread,
  delete_node: unread,
  delete_nodes: unread,
  delete_profile: unread,
  delete_resource_group: unread,
  delete_route: unread,
  download_client: ClientDownloaded,
  download_template: unread,
  edit_subscription: Nothing,
  elevate: unread,
  exit_fingerprint: FingerprintReply,
  exit_guard: unread,
  export: unread,
  export_settings_transfer: unread,
  export_template: TemplateExported,
  fix_dns: unread,
  fix_webrtc: unread,
  folder: unread,
  import_clash: unread,
  import_settings_transfer: TransferImportReply,
  import_yaml: YamlImported,
  ip111: ExitSourceReply,
  local_claude: LocalClaudeReport,
  local_claude_clean: LocalClaudeCleaned,
  local_claude_open: unread,
  local_environment: LocalEnvironment,
  logs: LogsReply,
  monitor: unread,
  network_trace: NetworkTrace,
  pick_binding_program: PickedFile,
  pick_ssh_key: PickedFile,
  platform_check: PlatformCheck,
  ports: PortsReply,
  prepare_guard_service: unread,
  proxy_access: unread,
  quit: unread,
  refresh_subscription: unread,
  remove_subscription: unread,
  reputation: ReputationReply,
  restart: unread,
  rollback_update: unread,
  route_exit_details: RouteExitDetails,
  route_probe: RouteProbeReply,
  save_binding: unread,
  save_cloud: unread,
  save_ipqs_key: unread,
  save_node: unread,
  save_profile: unread,
  save_resource_group: unread,
  save_route: unread,
  save_routing: unread,
  save_ui_preferences: unread,
  send_diagnostics: DiagnosticsSent,
  set_auto_refresh_subscriptions: unread,
  set_auto_software_updates: unread,
  set_autostart: unread,
  set_node_group: unread,
  set_node_role: unread,
  stage_update: unread,
  start: unread,
  start_exit_stability: unread,
  start_node_tests: unread,
  stop: unread,
  subscribe: Nothing,
  subscription_detail: SubscriptionDetail,
  switch_profile: unread,
  switch_route: unread,
  sync_cloud: unread,
  system_guard_status: unread,
  system_proxy: unread,
  system_proxy_route: unread,
  test_chain: TestChainReply,
  test_node: TestNodeReply,
  tray_mode: unread,
  undo_dns_fix: unread,
  undo_webrtc_fix: unread,
  verify_binding: unread,
} satisfies Record<string, Schema<unknown>>;

// The payloads the page builds for the actions whose replies it reads.
export const ACTION_PAYLOADS = {
  ports: object({ port: union(text, number) }),
  export_template: object({ source: text, include_secrets: boolean }),
  import_settings_transfer: object({
    step: literal("pick", "preview", "apply", "cancel"),
    token: optional(text),
    passphrase: optional(text),
    confirmed: optional(boolean),
  }),
  route_exit_details: object({ addresses: record(text) }),
  route_probe: object({ domains: array(text), direct_ip: text, proxy_ip: text }),
  local_environment: object({}),
  local_claude: object({}),
  chrome_region_check: object({ route: text }),
  local_claude_clean: object({ ids: array(text), labels: record(text) }),
  subscription_detail: object({ id: text }),
  cloud_status: object({ id: text, force: boolean }),
  connections: object({ route: optional(text), service: optional(text), query: optional(text) }),
  logs: object({ source: literal("core", "app", "events"), at: optional(number) }),
  ip111: object({ source: literal("cn", "us", "google"), via: object({ kind: literal("route"), name: text }) }),
} satisfies Partial<Record<ActionName, Schema<unknown>>>;

// download_client: the bytes received so far and the whole size, when the server gave one.
export const DownloadProgress = object({ download: object({ received: number, total: nullable(number) }) });

// The progress updates of the actions the page follows while they run.
export const ACTION_PROGRESS = {
  all_checks: union(ObservationProgress, object({ client: text, result: anyValue })),
  platform_check: ObservationProgress,
  check_launch_client: ClientCheckProgress,
  download_client: DownloadProgress,
} satisfies Partial<Record<ActionName, Schema<unknown>>>;

export type ActionName = keyof typeof ACTION_REPLIES;
export type ActionProgress<A extends ActionName> = A extends keyof typeof ACTION_PROGRESS ? Infer<(typeof ACTION_PROGRESS)[A]> : never;
export type ActionValue<A extends ActionName> = Infer<(typeof ACTION_REPLIES)[A]>;
export type ActionPayload<A extends ActionName> = A extends keyof typeof ACTION_PAYLOADS
  ? Infer<(typeof ACTION_PAYLOADS)[A]>
  : unknown;
// A call's reply as the page receives it.
export type ActionResult<A extends ActionName> = { ok: true; value: ActionValue<A> } | { ok: false; error: string };

export function isActionName(name: unknown): name is ActionName {
  return typeof name === "string" && Object.prototype.hasOwnProperty.call(ACTION_REPLIES, name);
}

export type PortsDocument = Infer<typeof PortsReply>;
export type CloudStatusDocument = Infer<typeof CloudStatus>;
export type NetworkTraceDocument = Infer<typeof NetworkTrace>;
export type ProxyOwnerDocument = Infer<typeof ProxyOwner>;
export type MeasuredDocument = Infer<typeof Measured>;
export type RouteProbeDocument = Infer<typeof RouteProbeReply>;
export type RouteProbeItemDocument = Infer<typeof RouteProbeItem>;
export type FingerprintDocument = Infer<typeof FingerprintReply>;
export type LocalEnvironmentDocument = Infer<typeof LocalEnvironment>;
export type AllChecksDocument = Infer<typeof AllChecksReply>;
export type RegionOutcomeDocument = Infer<typeof RegionOutcome>;
export type RouteExitDetailsDocument = Infer<typeof RouteExitDetails>;
export type ReputationDocument = Infer<typeof ReputationReply>;
export type TransferCountsDocument = Infer<typeof TransferCounts>;
export type CommonReplyDocument = Infer<typeof CommonReply>;
export type InstallPromptDocument = Infer<typeof InstallPrompt>;
export type LocalClaudeReportDocument = Infer<typeof LocalClaudeReport>;
export type LocalClaudeItemDocument = Infer<typeof LocalClaudeItem>;
export type LocalClaudeBrowserDocument = LocalClaudeReportDocument["browsers"][number];
export type LocalClaudeCleanedDocument = Infer<typeof LocalClaudeCleaned>;
export type ChromeRegionCheckedDocument = Infer<typeof ChromeRegionChecked>;
export type ObservationDocument = Infer<typeof ObservationProgress>["observation"];
export type ClientCheckReportDocument = Infer<typeof ClientCheckReport>;
export type ClientCheckItemDocument = Infer<typeof ClientCheckItem>;
export type ConnectionsViewDocument = Infer<typeof ConnectionsView>;
export type LogLineDocument = Infer<typeof LogLine>;
export type ExitSourceDocument = Infer<typeof ExitSourceReply>;
