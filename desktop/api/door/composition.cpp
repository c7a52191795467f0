/*
 * Wires the desktop API to its real services. One function fills an environment of replaceable
 * slots with the machine's own implementations; the other creates the API from settings, a backend
 * and such an environment, then attaches the parts that need the finished object. The slots are
 * set before creation, whereas hooks that call back into the API can only follow it. Those hooks
 * hold the API weakly and do nothing once it is gone.
 */
#include "desktop/api/door/composition.h"

#include <utility>

#include "common/sys/app_clock.h"
#include "desktop/api/browser/browser_check_task.h"
#include "desktop/api/browser/chrome_region.h"
#include "desktop/api/browser/chrome_shortcut_state.h"
#include "desktop/api/browser/client_checks.h"
#include "desktop/api/checks/exit_samples_store.h"
#include "desktop/api/checks/latency_write_back.h"
#include "desktop/api/checks/network_trace_slots.h"
#include "desktop/api/door/action_tables.h"
#include "desktop/api/import/desktop_import_services.h"
#include "desktop/api/jobs/claude_guard_usage_job.h"
#include "desktop/api/jobs/mail_rule_notice.h"
#include "desktop/api/snapshot/process_probe.h"
#include "desktop/api/snapshot/ui_preferences.h"
#include "desktop/api/state/build_stamp.h"
#include "desktop/api/state/check_helpers.h"
#include "desktop/api/state/commit.h"
#include "desktop/api/state/restart_registration.h"
#include "desktop/api/state/settings_helpers.h"
#include "desktop/api/system/api_system.h"
#include "desktop/api/system/machine_system_calls.h"
#include "desktop/api/system/proxy_software_slots.h"
#include "desktop/browser/desktop_launch.h"
#include "desktop/browser/session_processes.h"
#include "desktop/checks/exit/exit_lookups.h"
#include "desktop/checks/exit_round.h"
#include "desktop/checks/exit_stability.h"
#include "desktop/checks/node_tests.h"
#include "desktop/checks/pages/split_exits.h"
#include "desktop/checks/route_check.h"
#include "desktop/clients/local_claude_traces.h"
#include "desktop/core/mihomo_path.h"
#include "desktop/diagnostics/pending_exceptions.h"
#include "desktop/import/cloud_device.h"
#include "desktop/import/ssh_runner.h"
#include "desktop/import/subscription_change.h"
#include "desktop/platform/elevation.h"
#include "desktop/platform/tun_service.h"
#include "desktop/settings/data_dir.h"
#include "desktop/updater/staged_update.h"
#include "desktop/updater/update_manifest.h"

namespace tarvel::api {

namespace {

DesktopApi::LaneTable lane_table() {
  DesktopApi::LaneTable lanes;
  // Names and lanes are copied into owned strings. `emplace` keeps the first entry for a repeated
  // name, which agrees with the first-match search in the action tables.
  for (const auto& action : long_actions()) lanes.emplace(std::string(action.name), std::string(action.lane));
  return lanes;
}

}  // namespace

DesktopApiEnvironment default_environment() {
  // Each call builds a new environment, so a caller may replace slots in its own copy before
  // passing it on.
  DesktopApiEnvironment environment;
  environment.clock = sys::monotonic_seconds;
  environment.wall_clock = unix_time_now;
  environment.traffic_sampler = checks::run_traffic_sampler;
  environment.process_probe = process_working_set;
  environment.read_staged_update = updater::read_staged_update;
  environment.update_service = updater::real_update_service();
  environment.executable_path = running_executable;
  // Called here and stored as a value, unlike the function slots around it, which run when they
  // are used.
  environment.catalog_category_ids = catalog_category_ids();
  environment.restart_registrar = std::make_shared<PlatformRestartRegistrar>();
  environment.relaunch_elevated = platform::relaunch_elevated;
  environment.can_relaunch_elevated = platform::can_relaunch_elevated;
  environment.run_exit_stability = checks::run_exit_stability;
  environment.node_checks = checks::real_node_checks();
  environment.check_route = checks::check_route;
  // The path is resolved on every call, so a core file that appears or disappears while the
  // application runs is noticed.
  environment.core_usable = [] { return checks::regular_file_present(core::mihomo_path()); };
  environment.system_calls = machine_system_calls();
  environment.save_pending_exceptions = diagnostics::save_pending_exceptions;
  environment.guard_link = std::make_shared<platform::TunGuardServiceLink>();
  environment.guard_status_report = guard_status_report;
  environment.check_claude_connection_job = check_claude_connection_job;
  environment.check_mail_rules = check_mail_rules;
  environment.chrome_follow_state = chrome_follow_state;
  environment.stop_chrome_icon_endpoint = stop_chrome_icon_endpoint;
  environment.lookup_ip_location = [](std::uint16_t port, const std::string& address) {
    // The slot takes just a port, because the proxy asked is always one listening on this machine.
    return checks::lookup_ip_location(checks::ProxyEndpoint{"127.0.0.1", port}, address);
  };
  environment.lookup_split_exits = [](const clients::CheckTarget& target, const std::string& source,
                                      const std::function<bool()>& still_valid,
                                      bool retry) -> std::expected<json::Value, AppError> {
    auto found = checks::lookup_split_exits(checks::ProxyEndpoint{target.host, target.port}, source, still_valid, retry);
    // The lookup reports failure as something the slot cannot return directly, so it is wrapped as
    // a refusal that callers receive like any other AppError.
    if (!found) return std::unexpected(AppError::refused(std::move(found.error())));
    return std::move(*found);
  };
  environment.apply_subscription_change = [](const json::Value& settings, const std::string& url,
                                             const std::string& name, const json::Value& download) {
    // The slot has no parameter for the last argument, so none is passed.
    return imports::apply_subscription_change(settings, url, name, download, std::nullopt);
  };
  // Created without an API, since none exists yet; `compose_desktop_api` attaches it later.
  environment.import_services = std::make_shared<DesktopImportServices>();
  environment.load_saved_cloud_device = [](const json::Value& device) {
    return imports::load_saved_cloud_device(device, true);
  };
  environment.run_ssh = [](const json::Value& device, const std::string& command, const std::string& input,
                           double timeout) {
    // The SSH program is searched for on each run, not once at startup.
    return imports::run_ssh(device, command, input, timeout, imports::find_ssh_executable());
  };
  install_proxy_software_slots(environment);
  environment.diagnostics_service = diagnostics::machine_diagnostics_service();
  // The slot hands over one argument text; an empty one means none.
  environment.shell_execute_as_desktop_user = [](const std::string& program, const std::string& argument) {
    std::vector<std::string> args;
    // The text stays one argument and is not split at spaces: "a b" reaches the program as a
    // single entry.
    if (!argument.empty()) args.push_back(argument);
    return browser::shell_execute_as_desktop_user(program, args, std::nullopt);
  };
  install_network_trace_slots(environment, enabled_tun_adapters);
  install_client_check_slots(environment);
  environment.local_claude_scan = clients::real_local_claude_scan();
  environment.local_claude_cleaner = clients::real_local_claude_cleaner(browser::running_image_names);
  environment.await_browser_report = await_browser_report_slot;
  environment.chrome_session_country = chrome_session_country;
  environment.chrome_region_check_task = chrome_region_check_task;
  environment.scheduled_chrome_region_check = scheduled_chrome_region_check;
  // The three calls run one after another on the calling thread, so each begins only when the one
  // before it has returned. The API must stay alive throughout, as they use its shared check state
  // and its workers.
  environment.stop_background_checks = [](DesktopApi& api) {
    checks::stop_browser_check_for_quit(*api.browser_check_context.shared, 6.0);
    checks::stop_latency_worker(*api.latency_worker);
    wait_for_exit_stability_worker(api, 10.0);
  };
  return environment;
}

std::shared_ptr<DesktopApi> compose_desktop_api(json::Value settings, std::shared_ptr<core::Backend> backend,
                                                DesktopApiEnvironment environment) {
  // Only these two slots get a default when left empty; other empty slots stay empty, and code
  // using them has to test for that. This must come before the environment is moved into the API.
  if (!environment.process_probe) environment.process_probe = process_working_set;
  if (!environment.system_calls) environment.system_calls = machine_system_calls();
  auto api = DesktopApi::create(std::move(settings), std::move(backend), std::move(environment), lane_table());
  // Loading the preferences needs the settings already held by the API. The file is looked for in
  // the data folder in force at this moment, so any override of that folder has to be in place
  // earlier.
  api->set_live_preferences(load_ui_preferences(*api->settings(), settings::data_dir() / "ui-preferences.json"));
  // The hooks below are stored in objects that the API itself refers to. A shared pointer captured
  // there would form a cycle and keep the API from ever being destroyed.
  std::weak_ptr<DesktopApi> weak = api;
  // Another implementation of the import services, such as one supplied by a test, makes the cast
  // return null and is left unattached.
  if (auto services = std::dynamic_pointer_cast<DesktopImportServices>(api->environment().import_services)) {
    services->attach(weak);
  }
  api->latency_worker->result_store_hook = [weak](const json::Object& nodes,
                                                  const json::Object& results) -> std::expected<void, AppError> {
    auto strong = weak.lock();
    // A result arriving after the API is gone is dropped and reported as success. Otherwise
    // `strong` keeps the API alive until the write has finished.
    if (!strong) return {};
    return write_measured_latency(*strong, nodes, results);
  };
  // Follows the same rule as the latency hook, but also passes on the source the samples were
  // taken for.
  api->exit_stability->result_store_hook = [weak](const json::Value& source, const json::Object& nodes,
                                                  const json::Object& results) -> std::expected<void, AppError> {
    auto strong = weak.lock();
    if (!strong) return {};
    return store_exit_samples(*strong, source, nodes, results);
  };
  // The value handed over is ignored: the hook only announces that something changed.
  api->exit_stability->on_change = [weak](const json::Value&) {
    if (auto strong = weak.lock()) strong->notify_changed();
  };
  return api;
}

}  // namespace tarvel::api
