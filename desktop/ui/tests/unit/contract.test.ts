// The backend's recorded documents against the page's declaration of them: a member the backend
// renames, drops or adds, or sends in another shape, fails here.
import { describe, expect, it } from "vitest";
import { ACTION_PROGRESS, ACTION_REPLIES } from "../../src/contract/actions";
import { CloudCheckValue, PlatformCheck, SnapshotDocument } from "../../src/contract/backend";
import { array, literal, object, validate, type Schema } from "../../src/contract/schema";
import { documentNames, recorded } from "./documents";

// Which declaration each recorded document keeps: snapshots, and the replies by their action.
const success = (value: Schema<unknown>) => object({ ok: literal(true), value });
const REPLIES: ReadonlyArray<[RegExp, Schema<unknown>]> = [
  // The progress updates a check sent, in order, before its reply.
  [/^client-check-.*-progress$/, success(array(ACTION_PROGRESS.check_launch_client))],
  [/^all-checks-progress$/, success(array(ACTION_PROGRESS.all_checks))],
  [/^client-check-(stopped|missing|no-exit)$/, success(ACTION_REPLIES.check_launch_client)],
  [/^connections-(two|route)$/, success(ACTION_REPLIES.connections)],
  [/^logs-/, success(ACTION_REPLIES.logs)],
  [/^ip111-/, success(ACTION_REPLIES.ip111)],
  [/^test-node-/, success(ACTION_REPLIES.test_node)],
  [/^platform-check-/, success(PlatformCheck)],
  [/^check-cloud/, success(CloudCheckValue)],
  [/^ports-/, success(ACTION_REPLIES.ports)],
  [/^chrome-region-check$/, success(ACTION_REPLIES.chrome_region_check)],
  [/^local-claude-report$/, success(ACTION_REPLIES.local_claude)],
  [/^local-claude-clean$/, success(ACTION_REPLIES.local_claude_clean)],
  [/^exit-fingerprint/, success(ACTION_REPLIES.exit_fingerprint)],
  [/^local-environment/, success(ACTION_REPLIES.local_environment)],
  [/^settings-transfer-/, success(ACTION_REPLIES.import_settings_transfer)],
  [/^import-yaml-/, success(ACTION_REPLIES.import_yaml)],
  [/^export-template/, success(ACTION_REPLIES.export_template)],
  [/^send-diagnostics$/, success(ACTION_REPLIES.send_diagnostics)],
  [/^reputation-/, success(ACTION_REPLIES.reputation)],
  [/^route-exit-details$/, success(ACTION_REPLIES.route_exit_details)],
  [/^route-probe/, success(ACTION_REPLIES.route_probe)],
  [/^all-checks-/, success(ACTION_REPLIES.all_checks)],
  [/^network-trace-/, success(ACTION_REPLIES.network_trace)],
  [/^subscription-detail$/, success(ACTION_REPLIES.subscription_detail)],
  [/^cloud-status-/, success(ACTION_REPLIES.cloud_status)],
  [/^pick-ssh-key/, success(ACTION_REPLIES.pick_ssh_key)],
];

function declarationOf(name: string): Schema<unknown> {
  return REPLIES.find(([pattern]) => pattern.test(name))?.[1] ?? SnapshotDocument;
}

describe("the backend's documents", () => {
  it("were recorded in every state the page's view tests draw", () => {
    expect(documentNames()).toEqual(
      expect.arrayContaining([
        "all-checks-progress",
        "all-checks-region-failed",
        "all-checks-region-skipped",
        "browser-report-leak",
        "browser-report-risk",
        "browser-report-webrtc-repair",
        "check-cloud",
        "check-cloud-install-required",
        "client-check-missing",
        "client-check-no-exit",
        "client-check-no-exit-progress",
        "client-check-route-running",
        "client-check-stopped",
        "client-check-stopped-progress",
        "cloud-device",
        "connections-route",
        "connections-two",
        "claude-monitor-without-tun",
        "cloud-status-running",
        "chrome-region-check",
        "chrome-region-checked",
        "chrome-shortcut-bound",
        "chrome-shortcut-changed",
        "chrome-shortcut-pending",
        "dns-guard-error",
        "dns-guard-group",
        "dns-guard-waiting",
        "exit-fingerprint",
        "export-template",
        "export-template-cancelled",
        "guard-wfp",
        "import-yaml-cancelled",
        "ip111-cn",
        "ip111-google-v6",
        "ip111-us-other",
        "import-yaml-nodes",
        "imported-nodes",
        "local-environment",
        "logs-app",
        "logs-core",
        "node-tests-completed",
        "network-trace-other-program",
        "pick-ssh-key",
        "pick-ssh-key-cancelled",
        "platform-check-failing",
        "ports-listener-and-idle",
        "local-claude-report",
        "local-claude-clean",
        "reputation-without-key",
        "send-diagnostics",
        "settings-transfer-pick-cancelled",
        "settings-transfer-picked",
        "route-exit-details",
        "route-probe",
        "subscription-detail",
        "subscription-update-pending",
        "test-node-failed",
      ]),
    );
  });

  it.each(documentNames())("%s keeps the page's declaration", (name) => {
    expect(validate(declarationOf(name), recorded(name))).toEqual([]);
  });

  // A member renamed on the backend's side only, or dropped, or one the declaration does not know.
  it.each([
    ["guard-wfp", ["system_guard", "wfp_apps"], "wfp_app_count", ["$.system_guard.wfp_apps: missing", "$.system_guard.wfp_app_count: not declared"]],
    ["chrome-shortcut-bound", ["chrome_shortcut", "bound"], "state", ["$.chrome_shortcut.bound: missing", "$.chrome_shortcut.state: not declared"]],
    ["dns-guard-group", ["dns_guard", "group"], "group_name", ["$.dns_guard.group_name: not declared"]],
    ["guard-wfp", ["cloud_devices"], "cloud", ["$.cloud: not declared"]],
    ["browser-report-webrtc-repair", ["browser_report", "sections", 2, "action"], "repair", ["$.browser_report.sections[2].repair: not declared"]],
  ])("%s with %j renamed to %s fails", (name, where, renamed, problems) => {
    const document = structuredClone(recorded(name)) as Record<string, unknown>;
    const path = [...where];
    const key = path.pop()!;
    const holder = path.reduce<Record<string | number, unknown>>((o, k) => o[k] as Record<string, unknown>, document);
    holder[renamed] = holder[key];
    delete holder[key];
    expect(validate(SnapshotDocument, document)).toEqual(problems);
  });

  it("a member in another shape fails", () => {
    const document = structuredClone(recorded("guard-wfp")) as { system_guard: Record<string, unknown> };
    document.system_guard.wfp_apps = ["/usr/bin/claude"];
    expect(validate(SnapshotDocument, document)).toEqual(['$.system_guard.wfp_apps: number expected, got array ["/usr/bin/claude"]']);
  });
});

// The page's side: reading a member the declaration does not have fails the type check.
export function plantedMisreads(snapshot: import("../../src/bridge").Snapshot): unknown[] {
  return [
    // @ts-expect-error the Chrome icon summary has no `state`
    snapshot.chrome_shortcut?.state,
    // @ts-expect-error the guard sends a count of protected paths, not a list
    snapshot.system_guard?.wfp_apps.length,
    // @ts-expect-error the settings view sends `profiles`
    snapshot.network_profiles,
  ];
}
