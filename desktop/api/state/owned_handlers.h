// The handlers that have their own definitions, each marked `~, 1`.
#pragma once

// Routes, the system proxy, routing settings and the application switches.
#define TARVEL_OWNED_start_routes ~, 1
#define TARVEL_OWNED_stop_routes ~, 1
#define TARVEL_OWNED_switch_route ~, 1
#define TARVEL_OWNED_save_routing ~, 1
#define TARVEL_OWNED_choose_system_proxy_route ~, 1
#define TARVEL_OWNED_system_proxy_action ~, 1
#define TARVEL_OWNED_set_proxy_access ~, 1
#define TARVEL_OWNED_request_quit ~, 1
#define TARVEL_OWNED_restart_app ~, 1
#define TARVEL_OWNED_elevate ~, 1
#define TARVEL_OWNED_set_tray_mode ~, 1
#define TARVEL_OWNED_apply_subscription_update ~, 1
#define TARVEL_OWNED_subscribe_task ~, 1

// Cloud devices, the guard status and switches, the reputation key and the local Claude scan.
#define TARVEL_OWNED_delete_cloud_device ~, 1
#define TARVEL_OWNED_save_cloud_device ~, 1
#define TARVEL_OWNED_sync_cloud_task ~, 1
#define TARVEL_OWNED_report_guard_status ~, 1
#define TARVEL_OWNED_set_guard_switches ~, 1
#define TARVEL_OWNED_prepare_guard_service ~, 1
#define TARVEL_OWNED_save_ipqs_key ~, 1
#define TARVEL_OWNED_preview_local_claude ~, 1

// Nodes, routes, bindings, resource groups and node roles.
#define TARVEL_OWNED_save_node ~, 1
#define TARVEL_OWNED_delete_nodes ~, 1
#define TARVEL_OWNED_save_route ~, 1
#define TARVEL_OWNED_delete_route ~, 1
#define TARVEL_OWNED_save_binding ~, 1
#define TARVEL_OWNED_verify_binding ~, 1
#define TARVEL_OWNED_save_resource_group ~, 1
#define TARVEL_OWNED_set_node_role ~, 1
#define TARVEL_OWNED_set_node_group ~, 1

// The route health check, the exit comparison and the all-checks task.
#define TARVEL_OWNED_check_routes_health ~, 1
#define TARVEL_OWNED_check_exit_mismatch ~, 1
#define TARVEL_OWNED_run_all_checks ~, 1
// The exit fingerprint and the AI platform reachability.
#define TARVEL_OWNED_check_exit_fingerprint ~, 1
#define TARVEL_OWNED_probe_platforms ~, 1
// The exit's reputation with the user's key.
#define TARVEL_OWNED_check_reputation ~, 1
// The browser leak check.
#define TARVEL_OWNED_run_browser_check ~, 1

// Staging of an update.
#define TARVEL_OWNED_stage_update ~, 1
// The latency test of many nodes.
#define TARVEL_OWNED_start_node_tests ~, 1
// The subscription edit fields and the local Clash import.
#define TARVEL_OWNED_read_subscription_detail ~, 1
#define TARVEL_OWNED_import_clash ~, 1
// Nodes and network templates from pasted text or a picked file.
#define TARVEL_OWNED_import_yaml ~, 1
// The local environment's machine report.
#define TARVEL_OWNED_collect_system_report ~, 1
// The DNS guard of the other local proxy program.
#define TARVEL_OWNED_fix_dns_guard ~, 1
#define TARVEL_OWNED_undo_dns_guard ~, 1
// The AI client download.
#define TARVEL_OWNED_install_client ~, 1
// The Chrome region check, its automatic switch and the restart with the exit's country.
#define TARVEL_OWNED_check_chrome_region ~, 1
#define TARVEL_OWNED_set_chrome_region_auto ~, 1
#define TARVEL_OWNED_launch_chrome_region ~, 1
// The Chrome icon's automatic and dialog binding.
#define TARVEL_OWNED_auto_bind_chrome_shortcut ~, 1
#define TARVEL_OWNED_bind_chrome_shortcut_task ~, 1
// The AI client check before a client opens.
#define TARVEL_OWNED_run_client_environment_check ~, 1
