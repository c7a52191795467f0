#include "desktop/api/browser/client_checks.h"

#include <cstdlib>

#include <fmt/format.h>
#include <mutex>

#include "desktop/api/state/check_helpers.h"
#include "desktop/api/state/desktop_api.h"
#include "desktop/api/state/replies.h"
#include "desktop/api/checks/route_checks.h"
#include "desktop/browser/desktop_launch.h"
#include "desktop/checks/services/ai_platforms.h"
#include "desktop/checks/transport/check_transport.h"
#include "desktop/checks/transport/network_check_env.h"
#include "desktop/clients/check_progress.h"
#include "desktop/clients/client_launch.h"
#include "desktop/clients/client_locate.h"
#include "desktop/core/route_runtime.h"
#include "desktop/diagnostics/redaction.h"

namespace tarvel::api {

using settings::AppError;

namespace {

constexpr std::string_view kGio = "/usr/bin/gio";

// A menu entry id target opens through the desktop's launcher, as the desktop user when we
// run elevated; anything else goes to the desktop's opener.
std::expected<void, AppError> open_desktop_target(const std::string& target) {
  std::string_view text = target;
  if (!text.starts_with(clients::kAppsFolderPrefix)) return browser::open_in_explorer(target);
  auto entry = clients::application_entry_path(text.substr(clients::kAppsFolderPrefix.size()));
  if (!entry) return std::unexpected(AppError{settings::ErrorCode::io_error, fmt::format("无法打开 {}", target)});
  std::vector<std::string> args{"launch", entry->string()};
  if (browser::is_user_an_admin()) return browser::shell_execute_as_desktop_user(std::string(kGio), args, std::nullopt);
  const char* home = std::getenv("HOME");
  return browser::start_program(std::string(kGio), args, home != nullptr && *home != '\0' ? home : ".");
}

class ApiClientCheckHost final : public clients::ClientCheckHost {
 public:
  explicit ApiClientCheckHost(DesktopApi& api) : api_(api) {}

  std::shared_ptr<const json::Value> current_settings() override { return api_.current_settings(); }
  bool core_running() override { return api_.backend().core_running(); }
  bool tun_capture_up() override { return api_.backend().captures_all(); }
  std::optional<json::Value> last_start_request() override { return api_.backend().last_start_request(); }
  std::expected<std::string, std::string> check_system_proxy() override {
    auto applied = api_.backend().check_system_proxy();
    if (!applied) return std::unexpected(applied.error().message);
    return *applied;
  }
  std::expected<json::Value, std::string> system_proxy_settings() override {
    auto read = checks::network_check_env()->system_proxy_settings();
    if (!read) return std::unexpected(read.error().message);
    return *read;
  }
  bool has_claude_guard() override { return api_.backend().claude_monitor_state() != nullptr; }

  std::uint64_t route_generation() override { return api_.route_generation.load(); }
  bool app_quitting() override { return api_.quitting(); }
  std::recursive_mutex& app_state_lock() override { return api_.app_state_lock; }
  std::expected<json::Value, std::string> discover_desktop_clients() override {
    const auto& slot = api_.environment().discover_desktop_clients;
    return slot ? slot() : clients::discover_desktop_clients();
  }
  std::expected<json::Value, AppError> run_inline_route_checks(const json::Value& payload,
                                                               const clients::CheckTarget& route,
                                                               std::uint64_t generation) override {
    const auto& slot = api_.environment().run_inline_route_checks;
    if (!slot) return std::unexpected(AppError::internal(std::string(kInternalError)));
    return slot(api_, payload, route, generation, false);
  }
  std::optional<clients::ClaudeGuardReading> claude_guard_of(bool keep_locked) override {
    auto state = api_.backend().claude_monitor_state();
    if (!state) return std::nullopt;
    clients::ClaudeGuardReading reading;
    reading.guard.route = state->config.route;
    {
      // The lock goes before the state it belongs to.
      struct Held {
        std::shared_ptr<core::ClaudeMonitorState> state;
        std::unique_lock<std::mutex> lock;
      };
      auto held = std::make_shared<Held>(Held{state, std::unique_lock(state->control)});
      reading.selected = state->selected;
      if (keep_locked) reading.held = std::move(held);
    }
    {
      std::lock_guard lock(state->report_mutex);
      reading.guard.last_report = state->report;
    }
    return reading;
  }
  std::optional<std::string> claude_fuse_text(std::string_view route) override {
    return api_.backend().route_fuse_text(route);
  }
  std::optional<std::string> raise_exit_unverified_alarm(std::string_view route) override {
    auto state = api_.backend().exit_monitor_state();
    if (!state) return std::nullopt;
    std::optional<std::string> status;
    std::optional<double> checked_at;
    {
      std::lock_guard lock(state->statuses_mutex);
      if (auto found = state->statuses.find(std::string(route)); found != state->statuses.end()) status = found->second;
    }
    {
      std::lock_guard lock(state->checked_at_mutex);
      if (auto found = state->checked_at.find(std::string(route)); found != state->checked_at.end()) {
        checked_at = static_cast<double>(found->second);
      }
    }
    return clients::exit_unverified_alarm(status, checked_at, api_.wall_clock());
  }
  json::Value probe_client_platforms(const std::string& host, std::uint16_t port, std::string_view name) override {
    return checks::probe_ai_platforms(*checks::check_transport(), checks::ProxyEndpoint{host, port}, name);
  }
  std::optional<std::string> locate_web_browser() override { return clients::locate_web_browser(); }
  std::optional<std::string> locate_cli_client(std::string_view client) override {
    return clients::locate_cli_client(client);
  }
  std::expected<void, std::string> launch(clients::ClientLaunchMode mode, const std::string& program,
                                          const std::string& address, const std::string& country,
                                          std::uint16_t port) override {
    std::expected<void, AppError> opened;
    switch (mode) {
      case clients::ClientLaunchMode::web: opened = browser::open_with_region(program, address, country); break;
      case clients::ClientLaunchMode::cli: opened = browser::open_proxy_powershell(program, port); break;
      case clients::ClientLaunchMode::desktop: opened = open_desktop_target(program); break;
    }
    if (!opened) return std::unexpected(opened.error().message);
    return {};
  }
  void emit_progress(const json::Value& payload, json::Value update) override {
    std::shared_ptr<EventEmitter> page = api_.event_emitter();
    clients::emit_check_progress(page.get(), payload, std::move(update));
  }
  double wall_clock() override { return api_.wall_clock(); }

 private:
  DesktopApi& api_;
};

}  // namespace

std::unique_ptr<clients::ClientCheckHost> client_check_host(DesktopApi& api) {
  return std::make_unique<ApiClientCheckHost>(api);
}

std::expected<json::Value, AppError> run_inline_route_checks(DesktopApi& api, const json::Value& payload,
                                                             const clients::CheckTarget& route,
                                                             std::uint64_t generation, bool all_checks) {
  std::expected<json::Value, AppError> running;
  {
    std::lock_guard state(api.app_state_lock);
    running = require_running_route(api);
  }
  if (!running) return std::unexpected(running.error());
  const json::Value* running_name = running->get("name");
  bool overview_route = running_name != nullptr && *running_name == json::Value(route.name);
  json::Object observations{{"via", route.name}, {"generation", json::Value::u64(generation)}};
  auto settings = api.current_settings();
  json::Value copied = payload.is_object() ? payload : json::Value(json::Object{});
  copied.as_object().set("inline", true);
  ReportContext context{diagnostics::collect_secret_values(*settings), &api, &copied};
  json::Value record = clients::check_target_json(route);
  for (const json::Value& candidate : clients::settings_routes(*settings)) {
    const json::Value* name = candidate.get("name");
    if (name != nullptr && *name == json::Value(route.name)) {
      record = candidate;
      break;
    }
  }
  run_route_checks_parallel(context, api, copied, copied, all_checks, overview_route, record, observations);
  return json::Value(std::move(observations));
}

void install_client_check_slots(DesktopApiEnvironment& environment) {
  environment.discover_desktop_clients = [] { return clients::discover_desktop_clients(); };
  environment.run_inline_route_checks = run_inline_route_checks;
  // The all-checks task's entry, which sends each finished report to the page.
  environment.run_client_environment_check = [](DesktopApi& api, const json::Value& payload,
                                                const clients::ClientCheckContext& context) {
    return clients::run_client_check_with_context(*client_check_host(api), payload, context);
  };
}

ActionHandlers::Result ActionHandlers::run_client_environment_check(DesktopApi& api, const json::Value& payload) {
  return clients::run_client_environment_check(*client_check_host(api), payload, nullptr);
}

}  // namespace tarvel::api
