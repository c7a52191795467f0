/*
 * Lets a test pick, by name, which parts of an environment run for real, and gives access to the
 * pieces the program is composed from. A table pairs each member's name with a function that moves
 * this member from one environment to another; lookups by name go through it. The remaining
 * functions pass their arguments on to the door's composition and dispatch.
 */
#include "desktop/api/testing/real_slots.h"

#include <utility>

#include "desktop/api/door/composition.h"
#include "desktop/api/door/dispatch.h"
#include "desktop/api/state/action_handlers.h"

namespace tarvel::api {
namespace {

using Move = void (*)(DesktopApiEnvironment&, DesktopApiEnvironment&);

// The name is a view of a string literal from the macro, and the move function captures nothing,
// so a plain function pointer is enough and the table can be constexpr.
struct Slot {
  std::string_view name;
  Move move;
};

// Stringising the member keeps name and field in step: TARVEL_SLOT(clock) gives the name "clock"
// and a function that moves `clock`.
#define TARVEL_SLOT(member) \
  Slot{#member, [](DesktopApiEnvironment& to, DesktopApiEnvironment& from) { to.member = std::move(from.member); }}

// Every member of DesktopApiEnvironment but capture_rights, config_calls and guard_link.
constexpr Slot kSlots[] = {
    TARVEL_SLOT(clock),
    TARVEL_SLOT(wall_clock),
    TARVEL_SLOT(traffic_sampler),
    TARVEL_SLOT(process_probe),
    TARVEL_SLOT(read_staged_update),
    TARVEL_SLOT(executable_path),
    TARVEL_SLOT(restart_registrar),
    TARVEL_SLOT(catalog_category_ids),
    TARVEL_SLOT(relaunch_elevated),
    TARVEL_SLOT(can_relaunch_elevated),
    TARVEL_SLOT(verify_recovery),
    TARVEL_SLOT(node_checks),
    TARVEL_SLOT(import_services),
    TARVEL_SLOT(local_claude_cleaner),
    TARVEL_SLOT(diagnostics_service),
    TARVEL_SLOT(update_service),
    TARVEL_SLOT(lookup_ip_location),
    TARVEL_SLOT(load_saved_cloud_device),
    TARVEL_SLOT(run_ssh),
    TARVEL_SLOT(probe_route_for_domain),
    TARVEL_SLOT(run_exit_check),
    TARVEL_SLOT(analyse_connection_rules),
    TARVEL_SLOT(guard_status_report),
    TARVEL_SLOT(local_claude_scan),
    TARVEL_SLOT(proxy_software_finder),
    TARVEL_SLOT(check_mail_rules),
    TARVEL_SLOT(check_claude_connection_job),
    TARVEL_SLOT(find_system_proxy_owner),
    TARVEL_SLOT(repair_proxy_software_dns),
    TARVEL_SLOT(apply_subscription_change),
    TARVEL_SLOT(chrome_follow_state),
    TARVEL_SLOT(chrome_session_country),
    TARVEL_SLOT(stop_background_checks),
    TARVEL_SLOT(stop_chrome_icon_endpoint),
    TARVEL_SLOT(save_pending_exceptions),
    TARVEL_SLOT(shell_execute_as_desktop_user),
    TARVEL_SLOT(check_route),
    TARVEL_SLOT(lookup_split_exits),
    TARVEL_SLOT(run_inline_route_checks),
    TARVEL_SLOT(await_browser_report),
    TARVEL_SLOT(chrome_region_check_task),
    TARVEL_SLOT(scheduled_chrome_region_check),
    TARVEL_SLOT(discover_desktop_clients),
    TARVEL_SLOT(run_client_environment_check),
    TARVEL_SLOT(run_exit_stability),
    TARVEL_SLOT(core_usable),
    TARVEL_SLOT(system_calls),
    TARVEL_SLOT(browser_check_env),
};

#undef TARVEL_SLOT

// A linear search; null means that the name is no environment member, though it may still be a
// handler.
const Slot* find_slot(std::string_view name) {
  for (const Slot& slot : kSlots) {
    if (slot.name == name) return &slot;
  }
  return nullptr;
}

}  // namespace

// Accepts a name from either group, while use_real_slot acts on environment members alone and
// returns false for a pure handler name.
bool is_real_slot_name(std::string_view name) {
  return find_slot(name) != nullptr || owned_handler_names().contains(name);
}

// The member is moved, not copied, so `real` gives it up and whatever `environment` held there is
// replaced.
bool use_real_slot(DesktopApiEnvironment& environment, DesktopApiEnvironment& real, std::string_view name) {
  const Slot* slot = find_slot(name);
  if (slot == nullptr) return false;
  slot->move(environment, real);
  return true;
}

DesktopApiEnvironment machine_environment() { return default_environment(); }

std::shared_ptr<DesktopApi> composed_api(json::Value settings, std::shared_ptr<core::Backend> backend,
                                         DesktopApiEnvironment environment) {
  return compose_desktop_api(std::move(settings), std::move(backend), std::move(environment));
}

// The dispatcher gets the state object as a weak pointer, so it does not keep that object alive.
std::shared_ptr<ActionDispatch> door_dispatch(std::weak_ptr<DesktopApi> api, std::shared_ptr<CommitStep> commit) {
  return std::make_shared<ActionDispatcher>(std::move(api), std::move(commit));
}

}  // namespace tarvel::api
