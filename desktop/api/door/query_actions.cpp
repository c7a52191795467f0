#include "desktop/api/door/query_actions.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "common/sync/named_thread.h"
#include "desktop/api/state/check_helpers.h"
#include "desktop/api/state/desktop_api.h"
#include "desktop/api/state/settings_helpers.h"
#include "desktop/api/door/dispatch.h"
#include "desktop/api/browser/local_client_helpers.h"
#include "desktop/api/checks/trace_queries.h"
#include "desktop/api/import/cloud_status.h"
#include "desktop/core/connections.h"
#include "desktop/core/log_viewer.h"
#include "desktop/diagnostics/redaction.h"
#include "desktop/settings/atomic_write.h"
#include "desktop/settings/data_dir.h"
#include "desktop/settings/route_lookup.h"
#include "desktop/settings/ui_preferences.h"

namespace tarvel::api {

namespace {

using Result = std::expected<json::Value, AppError>;

constexpr std::string_view kCoreStopped = "链路未运行。";
constexpr std::string_view kPickNodes = "请选择需要测速的节点。";
constexpr std::string_view kNodesInvalid = "节点配置无效。";
constexpr std::string_view kExitAddressesInvalid = "链路出口格式无效。";
constexpr std::string_view kThemeInvalid = "请选择有效的界面主题。";
constexpr std::string_view kGuideInvalid = "使用引导的显示设置无效。";
constexpr std::string_view kSidebarInvalid = "侧栏宽度应在 168 到 320 之间。";

Result refused(std::string_view text) { return std::unexpected(AppError::refused(std::string(text))); }

std::shared_ptr<const json::Value> locked_snapshot(DesktopApi& api) {
  std::lock_guard state(api.app_state_lock);
  return api.current_settings();
}

// A value answers ok_reply, a refusal its complete error reply; other errors are reported.
Result framed(const Result& result) {
  if (result) return ok_reply(*result);
  if (result.error().code == settings::ErrorCode::action_refused) return failure_reply(result.error().message);
  return std::unexpected(result.error());
}

// The diagnostics subsystem's redaction: its secrets of the settings, its patterns (the
// viewer supplies the known values itself) and its private-key block pattern.
class SettingsRedaction final : public core::RedactionRules {
 public:
  std::set<std::string> collect_secret_values(const json::Value& settings) override {
    return diagnostics::collect_secret_values(settings);
  }
  std::string redact_text(std::string_view text) override { return diagnostics::redact_text(text, {}, {}); }
  const text::Regex& private_key_pattern() override { return diagnostics::private_key_pattern(); }
};

// Rebuilt only when the settings document is another one than the list was built from.
std::shared_ptr<const core::LogRedactor> redactor_for(DesktopApi& api, const std::shared_ptr<const json::Value>& settings) {
  static const auto rules = std::make_shared<SettingsRedaction>();
  std::lock_guard lock(api.log_redactor_mutex);
  if (api.log_redactor == nullptr || api.log_redactor_source.lock() != settings) {
    api.log_redactor = std::make_shared<const core::LogRedactor>(rules, *settings);
    api.log_redactor_source = settings;
  }
  return api.log_redactor;
}

Result logs(DesktopApi& api, const json::Value& payload) {
  auto settings = locked_snapshot(api);
  auto redactor = redactor_for(api, settings);
  return framed(core::logs_query(payload, *redactor));
}

Result connections(DesktopApi& api, const json::Value& payload) {
  auto settings = locked_snapshot(api);
  auto endpoint = api.backend().core_running() ? api.backend().controller_endpoint() : std::nullopt;
  if (!endpoint) {
    return ok_reply(json::Object{{"running", false},
                                 {"total", 0},
                                 {"matched", 0},
                                 {"connections", json::Array{}},
                                 {"upload_total", 0},
                                 {"download_total", 0}});
  }
  auto request = api.backend().last_start_request();
  const json::Value& labels = request && request->truthy() ? *request : *settings;
  auto reading = core::fetch_core_connections(*endpoint, 1.0);
  if (!reading) return framed(std::unexpected(reading.error()));
  return ok_reply(core::inspect_connections(*reading->reply, labels, text_view_member(payload, "route"),
                                            text_view_member(payload, "service"), text_view_member(payload, "query")));
}

Result close_connections(DesktopApi& api, const json::Value& payload) {
  locked_snapshot(api);
  auto endpoint = api.backend().core_running() ? api.backend().controller_endpoint() : std::nullopt;
  if (!endpoint) return failure_reply(std::string(kCoreStopped));
  auto closed = core::close_core_connection(*endpoint, text_view_member(payload, "id"));
  if (!closed) return framed(std::unexpected(closed.error()));
  return ok_reply(nullptr);
}

Result start_node_tests(DesktopApi& api, const json::Value& payload) {
  auto settings = api.current_settings();
  const json::Value* names = payload.get("names");
  if (names == nullptr || !names->is_array()) return refused(kPickNodes);
  const json::Value* nodes = settings->get("nodes");
  if (nodes == nullptr || !nodes->is_object()) return refused(kNodesInvalid);
  auto value = api.action_handlers().start_node_tests(api, *nodes, *names);
  if (!value) return value;
  return ok_reply(std::move(*value));
}

Result cancel_node_tests(DesktopApi& api) {
  api.node_tests->cancel.store(true);
  return json::Object{{"ok", true}};
}

Result cancel_exit_stability(DesktopApi& api) {
  auto& state = *api.exit_stability;
  {
    std::lock_guard lock(state.mutex);
    const json::Value* active = state.document.get("active");
    if (active != nullptr && *active == json::Value(true)) {
      {
        std::lock_guard control(state.control_mutex);
        state.stop = true;
      }
      state.pause.notify_all();
      if (!state.document.is_object()) state.document = json::Object{};
      state.document.as_object().set("stopping", true);
      ++state.revision;
    }
  }
  return json::Object{{"ok", true}};
}

Result cancel_client_download(DesktopApi& api) {
  api.client_download_cancel.store(true);
  return ok_reply(nullptr);
}

constexpr std::size_t kExitWorkers = 4;

Result route_exit_details(DesktopApi& api, const json::Value& payload) {
  const json::Value* addresses = payload.get("addresses");
  if (addresses != nullptr && !addresses->is_object() && addresses->truthy()) return refused(kExitAddressesInvalid);
  auto settings = api.current_settings();
  json::Object value;
  if (!api.backend().core_running() || addresses == nullptr || !addresses->is_object()) return ok_reply(value);
  const json::Value* routes = settings->get("routes");
  auto targets = next_exit_detail_route(routes != nullptr ? *routes : json::Value(),
                                        settings::capture_route_names(*settings), *addresses);
  if (targets.empty()) return ok_reply(value);
  if (!api.environment().lookup_ip_location) return std::unexpected(AppError::internal(std::string(kInternalError)));

  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  auto worker = [&] {
    if (sync::run_guarded("tarvel-exit-location", [&] { exit_location_worker(api, targets, next); })) failed.store(true);
  };
  {
    std::vector<std::jthread> workers;
    std::size_t count = std::min<std::size_t>(targets.size(), kExitWorkers);
    for (std::size_t i = 0; i < count; ++i) {
      auto thread = sync::spawn_named("tarvel-exit-location", worker);
      if (!thread) {
        failed.store(true);
        break;
      }
      workers.push_back(std::move(*thread));
    }
  }
  if (failed.load()) return std::unexpected(AppError::internal(std::string(kInternalError)));
  for (auto& target : targets) value.set(target.route, target.result ? std::move(*target.result) : json::Value());
  return ok_reply(value);
}

bool is_exact_integer(const json::Value& value) { return value.is_integer(); }

Result save_ui_preferences(DesktopApi& api, const json::Value& payload) {
  json::Object changes;
  if (const json::Value* theme = payload.get("theme")) {
    if (!settings::valid_ui_preference("theme", *theme)) return failure_reply(std::string(kThemeInvalid));
    changes.push_back("theme", *theme);
  }
  if (const json::Value* guide = payload.get("first_run_guide_dismissed")) {
    if (!guide->is_bool()) return failure_reply(std::string(kGuideInvalid));
    changes.push_back("first_run_guide_dismissed", *guide);
  }
  const json::Value* width = payload.get("sidebar_width");
  if (width != nullptr || changes.empty()) {
    json::Value tested = width != nullptr ? *width : json::Value();
    if (!is_exact_integer(tested) || !settings::valid_ui_preference("sidebar_width", tested)) {
      return failure_reply(std::string(kSidebarInvalid));
    }
    changes.push_back("sidebar_width", tested);
  }

  std::lock_guard serial(api.ui_preferences_mutex());
  json::Object merged = api.live_preferences();
  bool unchanged = true;
  for (const auto& change : changes) {
    const json::Value* held = merged.find(change.key);
    if (held == nullptr || !(*held == change.value)) unchanged = false;
  }
  if (unchanged) return ok_reply(nullptr);
  for (const auto& change : changes) merged.set(change.key, change.value);

  json::Object file = merged;
  auto settings = api.current_settings();
  if (const json::Value* stored = settings->get("ui_preferences"); stored != nullptr && stored->is_object()) {
    if (const json::Value* id = stored->get("configuration_id")) file.set("configuration_id", *id);
  }
  if (!settings::write_json_file_atomically(settings::data_dir() / "ui-preferences.json", file)) {
    return failure_reply(std::string(kUiPreferencesUnsaved));
  }
  api.set_live_preferences(std::move(merged));
  return ok_reply(nullptr);
}

}  // namespace

std::optional<Result> run_answer_query(DesktopApi& api, std::string_view name, const json::Value& payload) {
  if (name == "logs") return logs(api, payload);
  if (name == "route_probe") return route_probe(api, payload);
  if (name == "network_trace") return network_trace(api, payload);
  if (name == "local_claude_open") return local_claude_open(api, payload);
  if (name == "cloud_status") return cloud_status(api, payload);
  if (name == "connections") return connections(api, payload);
  if (name == "close_connections") return close_connections(api, payload);
  if (name == "start_node_tests") return start_node_tests(api, payload);
  if (name == "cancel_node_tests") return cancel_node_tests(api);
  if (name == "cancel_exit_stability") return cancel_exit_stability(api);
  if (name == "cancel_client_download") return cancel_client_download(api);
  if (name == "route_exit_details") return route_exit_details(api, payload);
  if (name == "save_ui_preferences") return save_ui_preferences(api, payload);
  return std::nullopt;
}

}  // namespace tarvel::api
