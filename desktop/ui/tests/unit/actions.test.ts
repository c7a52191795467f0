import { describe, expect, it } from "vitest";
import { ACTION_LABELS, LONG_TASK_LANES, isLongTask, isStopLike, waitNotice } from "../../src/actions";

// The application's three vocabularies: immediate queries, long tasks with their lanes, quick actions.
const QUERIES = [
  "logs", "check", "ip111", "route_probe", "connections", "cloud_status", "local_claude", "network_trace",
  "start_node_tests", "cancel_node_tests", "local_claude_open", "local_environment", "close_connections",
  "route_exit_details", "save_ui_preferences", "chrome_region_check", "subscription_detail",
  "cancel_exit_stability", "cancel_client_download",
];
const LONG_TASKS: Record<string, string> = {
  send_diagnostics: "diagnostics",
  test_node: "node_test",
  test_chain: "node_test",
  platform_check: "exit_checks",
  reputation: "exit_checks",
  exit_fingerprint: "exit_checks",
  browser_check: "exit_checks",
  all_checks: "exit_checks",
  check_launch_client: "client_check",
  download_client: "client_download",
  subscribe: "subscription",
  refresh_subscription: "subscription",
  edit_subscription: "subscription",
  check_cloud: "cloud",
  sync_cloud: "cloud",
  check_update: "update",
  stage_update: "update",
  ports: "ports",
  local_claude_clean: "local_claude",
  import_yaml: "dialog",
  export_settings_transfer: "dialog",
  import_settings_transfer: "dialog",
  export: "dialog",
  export_template: "dialog",
  download_template: "dialog",
  pick_ssh_key: "dialog",
  pick_binding_program: "dialog",
  chrome_shortcut_bind: "dialog",
};
const QUICK = [
  "client_launch_mode", "start", "stop", "switch_route", "start_exit_stability", "save_route",
  "delete_route", "save_node", "delete_node", "delete_nodes", "import_clash", "remove_subscription",
  "save_binding", "delete_binding", "set_auto_refresh_subscriptions", "set_auto_software_updates",
  "set_autostart", "apply_subscription_update", "monitor", "system_proxy_route", "system_proxy",
  "proxy_access", "folder", "quit", "elevate", "tray_mode", "verify_binding", "save_routing", "save_profile",
  "switch_profile", "delete_profile", "restart", "delete_resource_group", "save_resource_group",
  "set_node_role", "set_node_group", "save_cloud", "delete_cloud", "exit_guard", "system_guard_status",
  "prepare_guard_service", "save_ipqs_key", "chrome_region_auto", "chrome_region_launch",
  "chrome_shortcut_auto", "chrome_shortcut_unbind", "fix_dns", "undo_dns_fix", "fix_webrtc",
  "undo_webrtc_fix", "apply_update", "rollback_update",
];

describe("the page's action tables", () => {
  it("label exactly the application's actions", () => {
    const all = [...QUERIES, ...Object.keys(LONG_TASKS), ...QUICK];
    expect(all).toHaveLength(99);
    expect(Object.keys(ACTION_LABELS).sort()).toEqual([...all].sort());
    for (const name of all) expect(ACTION_LABELS[name]).toMatch(/\S/);
  });

  it("copy the long-task table with its lanes", () => {
    expect(LONG_TASK_LANES).toEqual(LONG_TASKS);
    for (const name of [...QUERIES, ...QUICK]) expect(isLongTask(name)).toBe(false);
    expect(isLongTask("toString")).toBe(false);
  });
});

describe("stop-like actions and wait notices", () => {
  it.each([
    ["stop", {}, true],
    ["quit", {}, true],
    ["system_proxy", { enabled: false }, true],
    ["system_proxy", { enabled: true }, false],
    ["system_proxy", {}, false],
    ["system_proxy", { enabled: 0 }, false],
    ["start", {}, false],
  ])("%s %j stops: %s", (action, payload, stops) => {
    expect(isStopLike(action, payload)).toBe(stops);
  });

  it.each([
    ["all_checks", "正在检测出口，请稍候。"],
    ["check", "正在检测链路，请稍候。"],
    ["made_up", "正在处理上一个操作，请稍候。"],
    ["constructor", "正在处理上一个操作，请稍候。"],
  ])("%s", (action, text) => {
    expect(waitNotice(action)).toBe(text);
  });
});
