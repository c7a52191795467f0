// The page's contract with the backend: every member of the snapshot and of the action replies
// the page reads, with its shape. The page reads them only through these types, and the page's
// tests check the documents the real backend records against the same declaration.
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
  type Infer,
} from "./schema";

const text = string;
const seconds = number;

// The Chrome icon summary: not bound (with whether Chrome was found and a binding is pending),
// or bound, with `changed` when the bound shortcut no longer matches.
export const ChromeShortcut = object({
  bound: boolean,
  detected: optional(boolean),
  pending: optional(boolean),
  detail: optional(text),
  name: optional(nullable(text)),
  changed: optional(boolean),
  created: optional(boolean),
});

// The DNS guard of the other local proxy program; client, group and applied_at once a repair ran.
export const DnsGuard = object({
  enabled: boolean,
  error: text,
  client: optional(text),
  group: optional(nullable(text)),
  applied_at: optional(nullable(seconds)),
});

// The TUN service's guard state as the service reports it, with what the service needs next
// (an upgrade or a repair) and when the report was made; or, when the service does not run or
// cannot be asked, only what it needs and why.
export const GuardStatus = union(
  object({
    active: boolean,
    error: text,
    guard_switch: optional(boolean),
    installed: boolean,
    mail_verdict: optional(boolean),
    rules: optional(anyValue),
    service_version: optional(text),
    wfp: boolean,
    wfp_apps: number,
    wfp_error: text,
    service_action: optional(text),
    checked_at: optional(nullable(seconds)),
  }),
  object({ unavailable: literal(true), service_action: text, error: text, checked_at: nullable(seconds) }),
);

export const WebrtcPolicy = object({
  supported: optional(boolean),
  enabled: optional(boolean),
  browsers: optional(array(text)),
  missing: optional(array(text)),
  external: optional(array(object({ browser: text, value: text }))),
  can_undo: optional(boolean),
  checked_at: optional(seconds),
  error: optional(text),
});

// The one-click repair a WebRTC section offers when current-user policies are missing.
export const PolicyAction = object({ label: text, action: literal("fix_webrtc") });

// One section of a finished browser report: `action` only on a WebRTC section whose repair is
// offered, `policy` on every WebRTC section, `groups` on a DNS section with rows, and
// `attribution_only` when those rows could be judged only by who runs the resolvers.
const LeakSection = object({
  key: literal("ip", "ipv6", "webrtc", "dns"),
  title: text,
  verdict: literal("ok", "warn", "leak", "unknown", "skipped", "timeout"),
  summary: text,
  rows: array(anyValue),
  fix: text,
  action: optional(PolicyAction),
  policy: optional(WebrtcPolicy),
  groups: optional(array(anyValue)),
  attribution_only: optional(literal(true)),
});

// A browser check's report, or the record of a check page that is open and waiting.
export const BrowserReport = object(
  {
    checked_at: optional(seconds),
    verdict: optional(text),
    summary: optional(text),
    leaks: optional(array(text)),
    exit: optional(anyValue),
    real: optional(anyValue),
    exit_where: optional(text),
    real_where: optional(text),
    sections: optional(array(LeakSection)),
    status: optional(text),
    opened_at: optional(seconds),
    expected: optional(anyValue),
    via: optional(text),
    error: optional(text),
  },
  { open: true },
);

export const Traffic = object(
  {
    upload_rate: nullable(number),
    download_rate: nullable(number),
    upload_total: nullable(number),
    download_total: nullable(number),
    sample_time: nullable(seconds),
    connections_by_entry: optional(anyValue),
    connections_by_route: optional(anyValue),
    memory_bytes: optional(nullable(number)),
    ai_services_by_route: optional(anyValue),
    claude: optional(anyValue),
  },
  { open: true },
);

export const RouteHealth = object(
  {
    connection: optional(text),
    exit: optional(text),
    ip: optional(text),
    expected: optional(text),
    detail: optional(text),
    latency: optional(nullable(number)),
    checked_at: optional(nullable(seconds)),
  },
  { open: true },
);

// A route as the settings document stores it: each member typed or kept raw, extra members kept.
export const Route = object(
  {
    name: optional(anyValue),
    mode: optional(anyValue),
    port: optional(anyValue),
    front: optional(anyValue),
    entry: optional(anyValue),
    tunnel: optional(anyValue),
    exit: optional(anyValue),
    expected: optional(anyValue),
    chain: optional(anyValue),
    pools: optional(anyValue),
    exit_only: optional(anyValue),
    _cloud_id: optional(anyValue),
  },
  { open: true },
);

// A node as the settings view shows it.
export const NodeView = object({
  name: text,
  type: nullable(anyValue),
  server: nullable(anyValue),
  display_name: text,
  // "free" for a free node, "changed" when its sampled exit changed, else "".
  excluded: literal("free", "changed", ""),
  subscription: text,
  retained: boolean,
  port: nullable(anyValue),
  cipher: nullable(anyValue),
  roles: array(text),
  expected: anyValue,
  stable_ip: anyValue,
  exit_sample_incomplete: boolean,
  measured_latency: nullable(number),
  group_id: text,
  authenticated: boolean,
  builtin: boolean,
});

export const SubscriptionView = object({
  id: nullable(text),
  name: anyValue,
  host: text,
  count: anyValue,
  update_pending: boolean,
  updated: anyValue,
  usage: anyValue,
});

export const CloudDeviceView = object({
  id: nullable(anyValue),
  name: nullable(anyValue),
  host: nullable(anyValue),
  user: nullable(anyValue),
  port: nullable(anyValue),
  proxy_port: nullable(anyValue),
  key_file: nullable(anyValue),
  node: nullable(anyValue),
  synced_at: nullable(anyValue),
  last_error: nullable(anyValue),
  pending: boolean,
  local_port: nullable(anyValue),
});

// The node latency tests: the run's progress and each node's result.
export const NodeTests = object({
  revision: number,
  active: boolean,
  id: text,
  names: array(text),
  results: record(object({ connection: optional(text), latency: optional(nullable(number)), detail: optional(text) }, { open: true })),
  done: number,
  total: number,
  elapsed_ms: number,
  cancelled: boolean,
  error: text,
  // The names whose result is in, once a run has started.
  completed: optional(array(text)),
});

// The exit stability run: its rounds' progress and each node's verdict.
export const ExitStability = object({
  revision: number,
  source: nullable(text),
  active: boolean,
  stopping: optional(boolean),
  round: optional(number),
  rounds: optional(number),
  done: optional(number),
  total: optional(number),
  results: record(object({ status: optional(text) }, { open: true })),
  cancelled: optional(boolean),
  error: optional(text),
  checked_at: optional(nullable(seconds)),
  elapsed_ms: optional(number),
});

// The Chrome region check's result for the running route: the exit lookup's members with
// Chrome's country, the errors by step and, once stored, the route it was made for.
export const ChromeRegion = object(
  {
    ip: optional(anyValue),
    exit_country: optional(anyValue),
    chrome_country: optional(anyValue),
    session_country: optional(anyValue),
    launch_country: optional(anyValue),
    errors: optional(record(anyValue)),
    follow_error: optional(text),
    checked_at: optional(seconds),
    expires_at: optional(seconds),
    route: optional(text),
    generation: optional(number),
  },
  { open: true },
);

// The Claude monitor's last round on the route: the connection counters (while the core
// answered), the checks' flags, the fuse word and its event.
export const ClaudeConnections = object({
  route: text,
  checked_at: seconds,
  core_ok: boolean,
  os_ok: boolean,
  // Whether the capture adapter is up; null when the route captures without one.
  tun_up: nullable(boolean),
  fuse: text,
  fuse_event: optional(object({ state: text, started_at: optional(nullable(seconds)), ended_at: optional(nullable(seconds)), duration_secs: optional(number) })),
  matched: optional(number),
  wrong: optional(number),
  bypass: optional(number),
  rejected: optional(number),
  unknown: optional(number),
  pending: optional(number),
});

// The provider's usage figures of one subscription, kept apart from the settings.
export const UsageReport = object({
  usage: optional(record(anyValue)),
  usage_checked_at: optional(nullable(seconds)),
  usage_stale: optional(boolean),
});

export const UiPreferences = object({
  theme: text,
  sidebar_width: nullable(number),
  first_run_guide_dismissed: optional(boolean),
});

const UpdateInfo = object({ available: optional(boolean), staged: optional(boolean), version: optional(text), size: optional(anyValue) }, { open: true });

export const SnapshotDocument = object({
  revision: optional(number),
  running: boolean,
  busy: text,
  checking: boolean,
  message: text,
  health: record(RouteHealth),
  route_generation: number,
  active_smart_port: anyValue,
  client_launch_modes: nullable(record(anyValue)),
  chrome_region_auto: boolean,
  chrome_region: nullable(ChromeRegion),
  chrome_region_checking: boolean,
  chrome_session_country: anyValue,
  chrome_running: anyValue,
  chrome_shortcut: nullable(ChromeShortcut),
  traffic: nullable(Traffic),
  system_proxy_unavailable: boolean,
  system_proxy: anyValue,
  exit_guard_enabled: anyValue,
  system_guard: nullable(GuardStatus),
  claude_monitor_enabled: anyValue,
  account_route: text,
  exit_guard_states: record(text),
  exit_guard_checked_at: nullable(record(seconds)),
  route_picks: anyValue,
  claude_connections: nullable(ClaudeConnections),
  guard: object({ rules: array(anyValue), profiles: array(anyValue), checked_at: nullable(seconds) }),
  browser_report: nullable(BrowserReport),
  dns_guard: DnsGuard,
  capture_active: boolean,
  tun_service: anyValue,
  full_tun: boolean,
  core_available: boolean,
  core_path: text,
  home: text,
  version: text,
  ui_build: text,
  usage_reports: record(UsageReport),
  ui_preferences: UiPreferences,
  recommended_update: nullable(UpdateInfo),
  startup_update: nullable(UpdateInfo),
  update_available: boolean,
  update_revision: anyValue,
  config_revision: number,
  // The settings view: sent while the page's config revision is not the current one.
  routes: optional(array(Route)),
  nodes: optional(array(NodeView)),
  hidden_resource_groups: optional(array(anyValue)),
  resource_groups: optional(array(record(anyValue))),
  bindings: optional(array(record(anyValue))),
  smart_routing: optional(record(anyValue)),
  claude_routing_conflict: optional(boolean),
  routing_presets: optional(nul),
  profiles: optional(array(object({ id: anyValue, name: anyValue }))),
  active_profile: optional(anyValue),
  system_proxy_route: optional(anyValue),
  single_route: optional(boolean),
  system_proxy_enabled: optional(boolean),
  proxy_controller_access: optional(boolean),
  cloud_devices: optional(array(CloudDeviceView)),
  subscriptions: optional(array(SubscriptionView)),
  auto_software_updates: optional(boolean),
  autostart: optional(nullable(boolean)),
  auto_refresh_subscriptions: optional(boolean),
  capture: optional(boolean),
  webrtc_policy: optional(WebrtcPolicy),
  monitor: optional(anyValue),
  node_tests: optional(NodeTests),
  exit_stability: optional(ExitStability),
});

export type SnapshotDocument = Infer<typeof SnapshotDocument>;
// What the page holds: a reply may leave out members that did not change.
export type Snapshot = Partial<SnapshotDocument>;

// Action replies the page reads: the value of {"ok": true, "value": ...}.

// check_cloud: the server is ready, or Mihomo must be installed there first.
export const CloudCheckValue = union(
  object({ detail: text, checked_at: nullable(seconds) }),
  object({ install_required: literal(true), version: text, destination: text, path: text, install_target: text }, { open: true }),
);

// One platform of the platform check, with its result key ("reachable", "timeout", ...).
export const PlatformTarget = object({
  name: text,
  host: text,
  status: nullable(number),
  latency: number,
  result: text,
  detail: optional(text),
});

export const PlatformCheck = object({ checked_at: seconds, targets: array(PlatformTarget), passed: boolean, via: text });

export const ActionReply = union(object({ ok: literal(true), value: optional(anyValue) }), object({ ok: literal(false), error: text }, { open: true }));

export type PlatformCheckDocument = Infer<typeof PlatformCheck>;
export type BrowserReportDocument = Infer<typeof BrowserReport>;
export type LeakSectionDocument = Infer<typeof LeakSection>;
export type WebrtcPolicyDocument = Infer<typeof WebrtcPolicy>;
export type RouteDocument = Infer<typeof Route>;
export type NodeDocument = Infer<typeof NodeView>;
