#include "desktop/api/door/query_actions.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "common/sync/named_thread.h"
#include "desktop/api/state/check_helpers.h"
#include "desktop/api/state/desktop_api.h"
#include "desktop/api/door/dispatch.h"
#include "desktop/api/browser/location_opener.h"
#include "desktop/api/checks/trace_actions.h"
#include "desktop/clients/check_route.h"
#include "desktop/clients/open_locations.h"
#include "desktop/core/connections.h"
#include "desktop/core/log_viewer.h"
#include "desktop/diagnostics/redaction.h"
#include "desktop/import/clash_verge_config.h"
#include "desktop/settings/atomic_write.h"
#include "desktop/settings/data_dir.h"
#include "desktop/settings/parse_port.h"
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

std::optional<std::string_view> text_member(const json::Value& payload, std::string_view key) {
  const json::Value* value = payload.get(key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return std::string_view(value->as_string());
}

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
  return ok_reply(core::inspect_connections(*reading->reply, labels, text_member(payload, "route"),
                                            text_member(payload, "service"), text_member(payload, "query")));
}

Result close_connections(DesktopApi& api, const json::Value& payload) {
  locked_snapshot(api);
  auto endpoint = api.backend().core_running() ? api.backend().controller_endpoint() : std::nullopt;
  if (!endpoint) return failure_reply(std::string(kCoreStopped));
  auto closed = core::close_core_connection(*endpoint, text_member(payload, "id"));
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

// ---- route_probe and network_trace ------------------------------------------------------

constexpr std::string_view kProbeRunning = "分流检测正在进行。";
constexpr std::string_view kPickDomains = "请选择需要检测的域名。";
constexpr std::string_view kTraceRunning = "网络检索正在进行。";
constexpr std::string_view kControllerDenied = "未授权读取代理软件的控制接口";
constexpr std::string_view kSmartEntry = "智能分流入口";
constexpr std::uint16_t kDefaultSmartPort = 7900;
constexpr std::string_view kClashVerge = "Clash Verge";
constexpr std::string_view kProxySoftware = "代理软件";

// The sections of Clash Verge's running configuration; none when it is not found or
// cannot be read.
std::optional<json::Value> clash_verge_sections() {
  auto path = imports::find_clash_verge_config();
  if (!path) return std::nullopt;
  auto summary = summarize_proxy_config_file(*path);
  if (!summary || !*summary) return std::nullopt;
  return std::move(**summary);
}

// Holds a running flag for one query; every way out clears it and wakes the waiters.
class FlagHold {
 public:
  explicit FlagHold(DesktopApi::RunningFlag& flag) : flag_(flag) {
    std::lock_guard lock(flag_.mutex);
    if (flag_.running) return;
    flag_.running = true;
    held_ = true;
  }
  ~FlagHold() {
    if (!held_) return;
    {
      std::lock_guard lock(flag_.mutex);
      flag_.running = false;
    }
    flag_.done.notify_all();
  }
  FlagHold(const FlagHold&) = delete;
  FlagHold& operator=(const FlagHold&) = delete;
  bool held() const { return held_; }

 private:
  DesktopApi::RunningFlag& flag_;
  bool held_ = false;
};

bool truthy_member(const json::Value& value, std::string_view key) {
  const json::Value* member = value.get(key);
  return member != nullptr && member->truthy();
}

Result route_probe(DesktopApi& api, const json::Value& payload) {
  FlagHold hold(api.route_probe_flag);
  if (!hold.held()) return refused(kProbeRunning);
  const json::Value* list = payload.get("domains");
  if (list == nullptr || !list->is_array()) return refused(kPickDomains);
  json::Array domains;
  for (const auto& domain : list->as_array()) {
    if (domain.is_string()) domains.push_back(domain);
  }
  auto direct_ip = read_payload_ip(payload, "direct_ip");
  if (!direct_ip) return std::unexpected(direct_ip.error());
  auto proxy_ip = read_payload_ip(payload, "proxy_ip");
  if (!proxy_ip) return std::unexpected(proxy_ip.error());

  auto settings = api.current_settings();
  const json::Value* smart_member = settings->get("smart_routing");
  json::Value smart = smart_member != nullptr ? *smart_member : json::Value(json::Object{});
  json::Value live;
  if (truthy_member(*settings, "proxy_controller_access")) {
    std::lock_guard lock(api.network_trace_cache_mutex);
    if (api.network_trace_cache) live = *api.network_trace_cache;
  }
  if (!api.environment().probe_route_for_domain) return std::unexpected(AppError::internal(std::string(kInternalError)));
  std::expected<json::Value, AppError> report;
  if (!truthy_member(smart, "enabled")) {
    report = api.environment().probe_route_for_domain(domains, *direct_ip, *proxy_ip, smart, nullptr, live);
  } else {
    auto name = system_route_name(*settings);
    json::Value named = name ? json::Value(*name) : json::Value();
    auto target =
        clients::resolve_check_route(*settings, api.backend().core_running(), json::Object{{"route", named}});
    if (!target) return std::unexpected(target.error());
    report = api.environment().probe_route_for_domain(domains, *direct_ip, *proxy_ip, nullptr,
                                                      clients::check_target_json(*target), live);
    if (report && report->is_object()) report->as_object().set("route_name", named);
  }
  if (!report) return report;
  {
    const json::Value* results = report->get("results");
    std::lock_guard lock(api.route_probe_results_mutex);
    api.route_probe_results = results != nullptr ? *results : json::Value();
  }
  return ok_reply(std::move(*report));
}

Result network_trace(DesktopApi& api, const json::Value&) {
  FlagHold hold(api.network_trace_flag);
  if (!hold.held()) return refused(kTraceRunning);
  auto settings = api.current_settings();
  const json::Value* smart_member = settings->get("smart_routing");
  json::Value smart = smart_member != nullptr ? *smart_member : json::Value(json::Object{});
  bool smart_on = truthy_member(smart, "enabled");
  const json::Value* smart_port_member = smart.get("port");
  std::uint16_t smart_port = kDefaultSmartPort;
  if (smart_port_member != nullptr && smart_port_member->is_u64() && smart_port_member->as_u64() <= 65535) {
    smart_port = static_cast<std::uint16_t>(smart_port_member->as_u64());
  }
  bool controller_access = truthy_member(*settings, "proxy_controller_access");

  std::map<std::uint16_t, std::string> labels;
  if (const json::Value* routes = settings->get("routes"); routes != nullptr && routes->is_array()) {
    for (const auto& route : routes->as_array()) {
      auto port = settings::parse_port(route.get("port"));
      const json::Value* name = route.get("name");
      if (port && name != nullptr && name->is_string()) labels[*port] = name->as_string();
    }
  }
  if (smart_on) labels[smart_port] = std::string(kSmartEntry);
  if (!api.environment().run_exit_check) return std::unexpected(AppError::internal(std::string(kInternalError)));
  auto traced = api.environment().run_exit_check(labels, smart_on, smart_port, api.backend().core_running());
  if (!traced) return traced;
  json::Value trace = std::move(*traced);
  if (!trace.is_object()) trace = json::Object{};
  trace.as_object().set("controller_access", controller_access);

  std::optional<json::Value> held_reading;
  std::optional<json::Value> held_proxies;
  json::Value* proxy = trace.get("proxy");
  json::Value* owner = proxy != nullptr ? proxy->get("owner") : nullptr;
  if (owner != nullptr && owner->is_object()) {
    if (const json::Value* client = owner->get("client"); client != nullptr && *client == json::Value(kClashVerge)) {
      auto sections = clash_verge_sections();
      owner->as_object().set("config", sections ? std::move(*sections) : json::Value());
    }
    const json::Value* pid = owner->get("pid");
    bool foreign = pid != nullptr && pid->is_u64() && pid->as_u64() != 0 && !truthy_member(*owner, "tarvel") &&
                   !truthy_member(*owner, "missing");
    if (foreign) {
      json::Value live = json::Object{{"ok", false}, {"error", std::string(kControllerDenied)}};
      if (controller_access && truthy_member(*api.current_settings(), "proxy_controller_access") &&
          api.environment().analyse_connection_rules) {
        const json::Value* port = proxy->get("port");
        std::optional<std::uint64_t> proxy_port;
        if (port != nullptr && port->is_u64()) proxy_port = port->as_u64();
        auto reading = api.environment().analyse_connection_rules(api.environment().proxy_software_finder,
                                                                  pid->as_u64(), proxy_port);
        if (reading && reading->analysis.is_object()) {
          live = reading->analysis;
          const json::Value* client = owner->get("client");
          auto label = proxy_owner_label(
              client != nullptr && client->is_string() ? std::optional(client->as_string()) : std::nullopt, *owner);
          live.as_object().set("client", label ? *label : std::string(kProxySoftware));
          held_reading = live;
          held_proxies = json::Value(std::move(reading->proxies));
        } else {
          live = json::Object{{"ok", false},
                              {"error", reading ? std::string(kInternalError) : reading.error().message}};
        }
      }
      owner->as_object().set("live", std::move(live));
    }
  }
  {
    std::lock_guard state(api.app_state_lock);
    if (!truthy_member(*api.current_settings(), "proxy_controller_access")) {
      trace.as_object().set("controller_access", false);
      if (owner != nullptr && owner->is_object() && owner->get("live") != nullptr) {
        owner->as_object().set("live", json::Object{{"ok", false}, {"error", std::string(kControllerDenied)}});
      }
      held_reading.reset();
      held_proxies.reset();
    }
    {
      std::lock_guard lock(api.network_trace_cache_mutex);
      api.network_trace_cache = std::move(held_reading);
    }
    std::lock_guard lock(api.proxy_config_mutex);
    api.proxy_config = std::move(held_proxies);
  }
  return ok_reply(std::move(trace));
}

// ---- cloud_status --------------------------------------------------------------------------

constexpr std::string_view kDeviceRemoved = "设备已移除。";
constexpr double kCloudStatusFresh = 300.0;
constexpr double kCloudStatusTimeout = 40.0;

json::Array cloud_signature(const json::Value& device) {
  json::Array signature;
  for (std::string_view key : {"host", "user", "port", "key_file", "proxy_port"}) {
    const json::Value* value = device.get(key);
    signature.push_back(value != nullptr ? *value : json::Value());
  }
  return signature;
}

// Only an id of 32 lower-case hex digits and an integer port go into the remote script:
// an imported device could otherwise carry shell text to the user's server.
bool safe_for_script(const json::Value& device) {
  const json::Value* id = device.get("id");
  const json::Value* port = device.get("proxy_port");
  if (id == nullptr || !id->is_string() || id->as_string().size() != 32) return false;
  for (char c : id->as_string()) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return port != nullptr && port->is_u64() && port->as_u64() >= 1 && port->as_u64() <= 65535;
}

json::Value optional_bool(const json::Object& reply, std::string_view key) {
  const json::Value* value = reply.find(key);
  return value != nullptr && value->is_bool() ? *value : json::Value();
}

json::Value read_cloud_status(DesktopApi& api, const json::Value& device) {
  bool reachable = false;
  json::Object printed;
  const auto& environment = api.environment();
  auto validated = environment.load_saved_cloud_device ? environment.load_saved_cloud_device(device)
                                                       : std::unexpected(AppError::internal(std::string(kInternalError)));
  if (validated && safe_for_script(device) && environment.run_ssh) {
    std::string input = "unit=tarvel-shared-" + device.get("id")->as_string() + ".service\n" + "port=" +
                        std::to_string(device.get("proxy_port")->as_u64()) + "\n" + std::string(cloud_status_script());
    auto reply = environment.run_ssh(*validated, "sh -s", input, kCloudStatusTimeout);
    if (reply && reply->is_object()) {
      reachable = true;
      const json::Value* ok = reply->get("ok");
      if (ok != nullptr && *ok == json::Value(true)) printed = reply->as_object();
    }
  }
  json::Value active = optional_bool(printed, "active");
  json::Value enabled = optional_bool(printed, "enabled");
  json::Value listening = optional_bool(printed, "listening");
  std::string state = "unreachable";
  json::Value shown_active = active;
  if (listening.is_bool() && listening.as_bool()) {
    if (active.is_bool()) state = active.as_bool() ? "running" : "stopped";
  } else if (listening.is_bool()) {
    state = "stopped";
  } else if (active.is_bool() && !active.as_bool()) {
    state = "stopped";
  }
  return json::Object{{"state", state},         {"checked_at", api.wall_clock()}, {"reachable", reachable},
                      {"active", shown_active}, {"enabled", enabled},           {"listening", listening}};
}

Result cloud_status(DesktopApi& api, const json::Value& payload) {
  auto settings = api.current_settings();
  const json::Value* devices = settings->get("cloud_devices");
  const json::Value* wanted = payload.get("id");
  const json::Value* device = nullptr;
  if (devices != nullptr && devices->is_array()) {
    for (const auto& entry : devices->as_array()) {
      const json::Value* id = entry.get("id");
      if (wanted != nullptr && id != nullptr && *id == *wanted) {
        device = &entry;
        break;
      }
    }
  }
  if (device == nullptr) return refused(kDeviceRemoved);
  const json::Value* force_member = payload.get("force");
  bool force = force_member != nullptr && *force_member == json::Value(true);

  const json::Value* id = device->get("id");
  std::string key = id != nullptr && id->is_string() ? id->as_string() : std::string();
  json::Array signature = cloud_signature(*device);
  std::shared_ptr<CloudStatusEntry> entry;
  {
    std::lock_guard lock(api.cloud_status_mutex);
    auto& slot = api.cloud_status_cache[key];
    if (slot == nullptr || !(json::Value(slot->signature) == json::Value(signature))) {
      slot = std::make_shared<CloudStatusEntry>();
      slot->signature = signature;
    }
    entry = slot;
  }
  // Read before waiting: a query that waited behind a fresh reading takes it, force or not.
  // The application clock, so a wall clock stepped back leaves no reading fresh for ever.
  double now = api.clock();
  std::lock_guard lock(entry->mutex);
  if (entry->reading && (entry->read_at >= now || (!force && now - entry->read_at < kCloudStatusFresh))) {
    return ok_reply(*entry->reading);
  }
  json::Value reading = read_cloud_status(api, *device);
  entry->reading = reading;
  entry->read_at = api.clock();
  return ok_reply(std::move(reading));
}

// ---- local_claude_open ----------------------------------------------------------------------

constexpr std::string_view kLocationGone = "该位置已不存在，请重新检测。";

Result local_claude_open(DesktopApi& api, const json::Value& payload) {
  auto id = text_member(payload, "id");
  auto location = id ? clients::find_open_location(*id) : std::nullopt;
  if (!location) return refused(kLocationGone);
  std::expected<void, AppError> opened;
  switch (location->kind) {
    case clients::OpenKind::file:
    case clients::OpenKind::directory: {
      // A link could point anywhere: only the item itself is shown.
      std::error_code error;
      auto status = std::filesystem::symlink_status(location->path, error);
      if (error || !std::filesystem::exists(status) || std::filesystem::is_symlink(status)) return refused(kLocationGone);
      opened = open_location(api, windows_program("explorer.exe"), "/select,\"" + location->path.string() + "\"");
      break;
    }
    case clients::OpenKind::apps_settings:
      opened = open_in_explorer(api, "ms-settings:appsfeatures");
      break;
    case clients::OpenKind::environment_variables:
      opened = open_location(api, windows_program("System32\\rundll32.exe"), "sysdm.cpl,EditEnvironmentVariables");
      break;
  }
  if (!opened) return std::unexpected(opened.error());
  return ok_reply(nullptr);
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

std::string_view cloud_status_script() {
  return R"(export LC_ALL=C
a=$(systemctl --user is-active "$unit" 2>/dev/null)
case "$a" in
  active|reloading|refreshing) active=true ;;
  inactive|failed|activating|deactivating|maintenance|unknown) active=false ;;
  *) active=null ;;
esac
e=$(systemctl --user is-enabled "$unit" 2>/dev/null)
case "$e" in
  enabled|enabled-runtime) enabled=true ;;
  "") enabled=null ;;
  *) enabled=false ;;
esac
listening=null
if command -v python3 >/dev/null 2>&1; then
  r=$(python3 -c 'import socket, sys
s = socket.socket()
s.settimeout(2)
try:
    s.connect(("127.0.0.1", int(sys.argv[1])))
    print("true")
except OSError:
    print("false")' "$port" 2>/dev/null)
  case "$r" in true|false) listening=$r ;; esac
elif [ -r /proc/net/tcp ] && command -v awk >/dev/null 2>&1; then
  hex=$(printf '%04X' "$port")
  if r=$(awk -v p="$hex" 'NR > 1 && $4 == "0A" && ($2 == "0100007F:" p || $2 == "00000000:" p) { f = 1 }
      END { print (f ? "true" : "false") }' /proc/net/tcp 2>/dev/null); then
    listening=$r
  fi
fi
printf '{"ok":true,"active":%s,"enabled":%s,"listening":%s}
' "$active" "$enabled" "$listening"
)";
}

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
