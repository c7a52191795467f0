/*
 * Holds the fixed table that pairs each long action with its lane and hands it out as a read-only
 * span.
 */
#include "desktop/api/action_tables.h"

#include <array>

namespace tarvel::api {

namespace {

// Names are distinct while lanes repeat: test_node and test_chain, for example, both sit in
// node_test. An action added here reaches every reader of long_actions() without a second list to
// keep in step.
constexpr std::array kLongActions = {
    LongAction{"send_diagnostics", "diagnostics"},
    LongAction{"test_node", "node_test"},
    LongAction{"test_chain", "node_test"},
    LongAction{"platform_check", "exit_checks"},
    LongAction{"reputation", "exit_checks"},
    LongAction{"exit_fingerprint", "exit_checks"},
    LongAction{"browser_check", "exit_checks"},
    LongAction{"all_checks", "exit_checks"},
    LongAction{"check_launch_client", "client_check"},
    LongAction{"download_client", "client_download"},
    LongAction{"subscribe", "subscription"},
    LongAction{"refresh_subscription", "subscription"},
    LongAction{"edit_subscription", "subscription"},
    LongAction{"check_cloud", "cloud"},
    LongAction{"sync_cloud", "cloud"},
    LongAction{"check_update", "update"},
    LongAction{"stage_update", "update"},
    LongAction{"ports", "ports"},
    LongAction{"local_claude_clean", "local_claude"},
    LongAction{"import_yaml", "dialog"},
    LongAction{"export_settings_transfer", "dialog"},
    LongAction{"import_settings_transfer", "dialog"},
    LongAction{"export", "dialog"},
    LongAction{"export_template", "dialog"},
    LongAction{"download_template", "dialog"},
    LongAction{"pick_ssh_key", "dialog"},
    LongAction{"pick_binding_program", "dialog"},
    LongAction{"chrome_shortcut_bind", "dialog"},
};

}  // namespace

// The span views an array with static storage and its entries view literals, so callers may keep
// both without copying.
std::span<const LongAction> long_actions() { return kLongActions; }

}  // namespace tarvel::api
