#include "desktop/api/checks/trace_queries.h"

#include <mutex>
#include <string>

#include "desktop/api/checks/trace_actions.h"
#include "desktop/api/state/desktop_api.h"
#include "desktop/api/state/replies.h"
#include "desktop/clients/check_route.h"
#include "desktop/import/clash_verge_config.h"
#include "desktop/settings/parse_port.h"
#include "desktop/settings/route_lookup.h"

namespace tarvel::api {

namespace {

using Result = std::expected<json::Value, AppError>;

Result refused(std::string_view text) { return std::unexpected(AppError::refused(std::string(text))); }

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

}  // namespace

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

  std::shared_ptr<const json::Value> settings;
  json::Value live;
  std::uint64_t withdrawals = 0;
  {
    std::lock_guard state(api.app_state_lock);
    settings = api.current_settings();
    withdrawals = api.proxy_access_withdrawals;
    if (truthy_member(*settings, "proxy_controller_access")) {
      std::lock_guard lock(api.network_trace_cache_mutex);
      if (api.network_trace_cache) live = *api.network_trace_cache;
    }
  }
  const json::Value* smart_member = settings->get("smart_routing");
  json::Value smart = smart_member != nullptr ? *smart_member : json::Value(json::Object{});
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
    // A withdrawal of the consent meanwhile dropped what was read under it; these results
    // may carry that reading, so they are not kept.
    std::lock_guard state(api.app_state_lock);
    if (api.proxy_access_withdrawals == withdrawals) {
      const json::Value* results = report->get("results");
      std::lock_guard lock(api.route_probe_results_mutex);
      api.route_probe_results = results != nullptr ? *results : json::Value();
    }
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

}  // namespace tarvel::api
