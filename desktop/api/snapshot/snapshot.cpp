/*
 * Builds the one JSON document the page polls for. build_snapshot takes the status readings first,
 * then holds app_state_lock while it gathers the backend's state, the guards' results and the
 * cached values, and pushes the live members in a fixed order. The settings view, the node tests
 * and the exit stability are large and change rarely, so each is added only when the revision the
 * page sent differs from the current one. Values with a mutex of their own are copied under it.
 */
#include "desktop/api/snapshot/snapshot.h"

#include <mutex>
#include <utility>

#include "common/text/unicode.h"
#include "desktop/api/state/desktop_api.h"
#include "desktop/api/state/operation_slot.h"
#include "desktop/api/snapshot/settings_view.h"
#include "desktop/api/snapshot/snapshot_members.h"
#include "desktop/api/snapshot/status_cache.h"
#include "desktop/core/mihomo_path.h"
#include "desktop/core/route_runtime.h"
#include "desktop/settings/data_dir.h"
#include "desktop/settings/guard_policy.h"
#include "desktop/settings/route_chains.h"
#include "tarvel/build_values.h"

namespace tarvel::api {

namespace {

// The returned value is built before the guard is destroyed, so the copy is complete when the
// mutex is released. Callers get no reference to guarded state.
template <typename T>
json::Value copy_locked(std::mutex& mutex, const T& value) {
  std::lock_guard lock(mutex);
  return json::Value(value);
}

// Like copy_locked, with null standing for a value that is not there yet.
json::Value optional_locked(std::mutex& mutex, const std::optional<json::Value>& value) {
  std::lock_guard lock(mutex);
  return value ? *value : json::Value();
}

// The state's document with its revision, when the page's revision is not the current one.
template <typename State>
std::optional<json::Value> gated_state(State& state, const std::optional<std::uint64_t>& held) {
  // The comparison and both copies happen under one lock, so the revision sent belongs to the
  // document sent. With revision 7 a page holding 7 gets nothing; one holding 6, or none, gets the
  // document marked 7.
  std::lock_guard lock(state.mutex);
  if (held == state.revision) return std::nullopt;
  json::Value document = state.document;
  // Set on the copy, so the stored document does not gain the member. A document that is not an
  // object is sent without a revision.
  if (json::Object* members = document.if_object()) members->set("revision", json::Value::u64(state.revision));
  return document;
}

// A stored switch that reads true while absent; a stored value, even null, stays as stored.
json::Value stored_or_true(const json::Value& settings, std::string_view key) {
  const json::Value* value = settings.get(key);
  return value != nullptr ? *value : json::Value(true);
}

// The overloads with an error code do not throw, so a path that cannot be examined does not break
// the snapshot. A directory of that name does not count.
bool core_file_exists(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::exists(path, error) && !std::filesystem::is_directory(path, error);
}

}  // namespace

// The same 42 names, in the same order, that build_snapshot pushes ahead of config_revision. A
// member added or moved there has to be changed here too.
const std::array<std::string_view, 42>& snapshot_live_members() {
  static constexpr std::array<std::string_view, 42> names = {
      "running",           "busy",
      "checking",          "message",
      "health",            "route_generation",
      "active_smart_port", "client_launch_modes",
      "chrome_region_auto", "chrome_region",
      "chrome_region_checking", "chrome_session_country",
      "chrome_running",    "chrome_shortcut",
      "traffic",           "system_proxy_unavailable",
      "system_proxy",      "exit_guard_enabled",
      "system_guard",      "claude_monitor_enabled",
      "account_route",     "exit_guard_states",
      "exit_guard_checked_at", "route_picks",
      "claude_connections", "guard",
      "browser_report",    "dns_guard",
      "capture_active",    "tun_service",
      "full_tun",          "core_available",
      "core_path",         "home",
      "version",           "ui_build",
      "usage_reports",     "ui_preferences",
      "recommended_update", "startup_update",
      "update_available",  "update_revision",
  };
  return names;
}

json::Value build_snapshot(DesktopApi& api, const SnapshotRevisions& revisions) {
  // Taken before the lock below, so the time these readings need is not spent holding the state.
  StatusReadings readings = status_readings(api);

  // Held until the document is returned, with the smaller mutexes taken inside it. Code that holds
  // one of those and then asks for this lock could deadlock with a snapshot.
  std::lock_guard state_lock(api.app_state_lock);
  // Shared ownership keeps these settings alive to the end, and each use below sees the same
  // document.
  std::shared_ptr<const json::Value> settings = api.settings();
  core::Backend& backend = api.backend();
  std::optional<json::Value> start_request = backend.last_start_request();
  bool running = backend.core_running();
  // The binding is asked about only while the core runs; a stopped core means no capture.
  bool adapter_up = running && backend.app_binding_active();
  std::shared_ptr<core::ExitMonitorState> exit_guard = backend.exit_monitor_state();
  std::shared_ptr<core::ClaudeMonitorState> claude_monitor = backend.claude_monitor_state();
  // Read once and handed to the health, traffic, browser and region steps, so that they all judge
  // by the same generation.
  std::uint64_t generation = api.route_generation.load();
  std::uint64_t config_revision = api.config_revision.load();

  json::Value health = snapshot_health(api, running, generation);
  json::Value traffic = poll_traffic(api, start_request, running, generation);

  // Stays null without an exit monitor, whereas guard_states is then an empty object.
  json::Value checked_at;
  json::Object guard_states;
  if (exit_guard) {
    json::Object times;
    {
      // The inner block releases this mutex before the statuses are locked, so the two are never
      // held together here. The times and the statuses may therefore come from slightly different
      // moments.
      std::lock_guard lock(exit_guard->checked_at_mutex);
      for (const auto& [route, time] : exit_guard->checked_at) times.push_back(route, json::Value(time));
    }
    checked_at = std::move(times);
    std::lock_guard lock(exit_guard->statuses_mutex);
    for (const auto& [route, status] : exit_guard->statuses) guard_states.push_back(route, status);
  }

  json::Value claude_connections = snapshot_claude_connections(api, running, claude_monitor);
  json::Value dns_guard = snapshot_dns_guard(api, *settings);
  json::Value browser_report = snapshot_browser_report(api, generation);

  bool capture_active = adapter_up;
  // While capture is active the request the core was started with decides, since settings edited
  // later do not describe the running core. Without capture or a start request, the stored
  // settings decide.
  bool full_tun = settings::tun_captures_all(capture_active && start_request ? *start_request : *settings);
  json::Value chrome_region = snapshot_chrome_region(api, running, start_request, *settings, generation);
  ExecutableChange change = executable_change(api);

  std::filesystem::path core_path = core::mihomo_path();
  const json::Value* launch_modes = settings->get("client_launch_modes");
  json::Value exit_guard_enabled = stored_or_true(*settings, "exit_guard_enabled");
  bool proxy_unavailable = readings.system_proxy.is_null();
  // Null until a first reading of Chrome is stored, so the page can tell unknown from not running.
  json::Value chrome_running;
  {
    std::lock_guard lock(api.chrome.running_mutex);
    if (api.chrome.running) chrome_running = *api.chrome.running;
  }

  json::Object document;
  // The 42 live members and config_revision; members added after those make the object grow.
  document.reserve(43);
  document.push_back("running", running);
  document.push_back("busy", running_action(api));
  document.push_back("checking", api.health_check_running.load());
  document.push_back("message", copy_locked(api.status_message_mutex, api.status_message));
  document.push_back("health", std::move(health));
  document.push_back("route_generation", json::Value::u64(generation));
  document.push_back("active_smart_port", smart_routing_entry(start_request, running));
  document.push_back("client_launch_modes", launch_modes != nullptr ? *launch_modes : json::Value());
  document.push_back("chrome_region_auto", json::truthy(settings->get("chrome_region_auto")));
  document.push_back("chrome_region", std::move(chrome_region));
  document.push_back("chrome_region_checking", copy_locked(api.chrome.region_checking_mutex, api.chrome.region_checking));
  document.push_back("chrome_session_country",
                     copy_locked(api.chrome.chrome_session_reading_mutex, api.chrome.chrome_session_reading.country));
  document.push_back("chrome_running", std::move(chrome_running));
  document.push_back("chrome_shortcut", copy_locked(api.chrome.shortcut_mutex, api.chrome.shortcut));
  document.push_back("traffic", std::move(traffic));
  document.push_back("system_proxy_unavailable", proxy_unavailable);
  document.push_back("system_proxy", readings.system_proxy);
  document.push_back("exit_guard_enabled", exit_guard_enabled);
  document.push_back("system_guard", optional_locked(api.last_guard_status_mutex, api.last_guard_status));
  // Repeats the exit guard's switch: both members report the one stored setting.
  document.push_back("claude_monitor_enabled", exit_guard_enabled);
  document.push_back("account_route", settings::account_route_name(*settings));
  document.push_back("exit_guard_states", std::move(guard_states));
  document.push_back("exit_guard_checked_at", std::move(checked_at));
  document.push_back("route_picks", running ? backend.route_picks() : json::Value());
  document.push_back("claude_connections", std::move(claude_connections));
  document.push_back("guard",
                     json::Object{{"rules", json::Array{}}, {"profiles", json::Array{}}, {"checked_at", nullptr}});
  document.push_back("browser_report", std::move(browser_report));
  document.push_back("dns_guard", std::move(dns_guard));
  document.push_back("capture_active", capture_active);
  document.push_back("tun_service", readings.tun_service);
  document.push_back("full_tun", full_tun);
  document.push_back("core_available", core_file_exists(core_path));
  // Path text need not be valid UTF-8, which JSON requires, so it is converted first.
  document.push_back("core_path", text::utf8_lossy(core_path.string()));
  document.push_back("home", text::utf8_lossy(settings::data_dir().string()));
  document.push_back("version", build_values::version);
  document.push_back("ui_build", build_values::expected_ui);
  document.push_back("usage_reports", copy_locked(api.usage_reports_mutex, api.usage_reports));
  document.push_back("ui_preferences", api.copy_ui_preferences());
  document.push_back("recommended_update", optional_locked(api.staged_update_mutex, api.staged_update));
  document.push_back("startup_update", optional_locked(api.startup_update_mutex, api.startup_update));
  document.push_back("update_available", change.available);
  document.push_back("update_revision", std::move(change.revision));
  // Sent even when the settings are left out, so the page knows which revision to send next time.
  document.push_back("config_revision", json::Value::u64(config_revision));

  // Compared with the number pushed above, not a fresh read, so the two cannot disagree. A page
  // that sends 12 while 12 is current gets no settings members; at 13 it gets the 22 of the view.
  if (revisions.config != config_revision) {
    json::Value view = build_settings_view(api, *settings);
    if (json::Object* members = view.if_object()) {
      // Moved into the top level of the document, not nested. The view's names must stay distinct
      // from the live ones, as system_proxy_route is from system_proxy.
      for (auto& member : *members) document.push_back(std::move(member.key), std::move(member.value));
    }
  }
  // Each state has its own revision, so a change in one does not send the other again. An absent
  // member tells the page to keep what it has.
  if (auto tests = gated_state(*api.node_tests, revisions.node_tests)) document.push_back("node_tests", std::move(*tests));
  if (auto stability = gated_state(*api.exit_stability, revisions.exit_stability)) {
    document.push_back("exit_stability", std::move(*stability));
  }
  return document;
}

json::Value snapshot(DesktopApi& api, const json::Array& revisions) {
  return build_snapshot(api, read_snapshot_revisions(revisions));
}

}  // namespace tarvel::api
