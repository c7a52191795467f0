// run_exit_check {labels: {port: name}, smart_routing?, smart_port?, core_running?} -> the
// trace, the TUN adapters read from this machine's adapter table;
// probe_route_for_domain {domains, direct_ip?, proxy_ip?, proxy?: a port on 127.0.0.1,
// controller?: {port, secret}} -> the answer (without a proxy the system proxy setting
// decides), a refusal as code action_refused; collect_system_report {} -> the report.
#include "tools/tarvel-checks/trace_ops.h"

#include "common/json/reader.h"
#include "desktop/api/system/api_system.h"
#include "desktop/checks/exit/network_trace.h"
#include "desktop/checks/trace/route_probe.h"
#include "desktop/import/system_proxy_owner.h"
#include "desktop/checks/trace/system_report.h"
#include "desktop/checks/transport/network_check_env.h"

namespace tarvel::tools {

namespace {

namespace checks = tarvel::checks;

// An absent key and an explicit null look the same to callers, so member lookups can be chained
// without null checks. The result refers into the command or to the one shared static null, so it
// must not outlive the command.
const json::Value& member(const json::Value& command, std::string_view key) {
  static const json::Value null;
  const json::Value* v = command.get(key);
  return v == nullptr ? null : *v;
}

std::string text_member(const json::Value& command, std::string_view key) {
  const json::Value& v = member(command, key);
  return v.is_string() ? v.as_string() : std::string();
}

// Gives nullopt for an absent key, a value that is no unsigned integer, or one above 65535; port 0
// passes.
std::optional<std::uint16_t> port_member(const json::Value& command, std::string_view key) {
  const json::Value& v = member(command, key);
  // The range test has to come before the cast, which would wrap 65536 to 0.
  if (!v.is_u64() || v.as_u64() > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v.as_u64());
}

OpResult probe_route(const json::Value& c) {
  std::vector<std::string> domains;
  if (const json::Value& list = member(c, "domains"); list.is_array()) {
    for (const auto& domain : list.as_array()) {
      if (domain.is_string()) domains.push_back(domain.as_string());
    }
  }
  // A usable "proxy" port wins. The system setting is read only when that port is absent or
  // rejected, and the endpoint stays empty if neither gives one.
  std::optional<checks::ProxyEndpoint> endpoint;
  if (auto port = port_member(c, "proxy")) endpoint = checks::ProxyEndpoint{"127.0.0.1", *port};
  if (!endpoint) {
    auto system =
        imports::read_windows_proxy_settings([] { return checks::network_check_env()->system_proxy_settings(); });
    if (system) endpoint = checks::ProxyEndpoint{system->host, system->port};
  }
  // Stays null unless "controller" is an object, so the probe can tell that no controller was
  // given.
  std::shared_ptr<const checks::InspectorState> inspector;
  if (const json::Value& controller = member(c, "controller"); controller.is_object()) {
    imports::ProxySoftware software;
    if (auto port = port_member(controller, "port")) software.address.tcp = "127.0.0.1:" + std::to_string(*port);
    software.secret = text_member(controller, "secret");
    inspector = std::make_shared<checks::InspectorState>(checks::controller_inspector(software, std::nullopt));
  }
  auto answer = checks::probe_route_for_domain(domains, text_member(c, "direct_ip"), text_member(c, "proxy_ip"), endpoint,
                                               std::move(inspector));
  if (!answer) return std::unexpected(OpFailure{std::string(settings::error_code(answer.error())), answer.error().message});
  return std::move(*answer);
}

OpResult exit_check(const json::Value& c) {
  checks::ExitCheckInputs inputs;
  if (const json::Value& labels = member(c, "labels"); labels.is_object()) {
    for (const auto& entry : labels.as_object()) {
      // JSON object keys are text, so each key is parsed as JSON to get its port: "7890" becomes
      // 7890, while "abc" fails to parse and "70000" is out of range. Such entries are skipped
      // without failing the command.
      auto port = json::parse_json_text(entry.key);
      if (port && port->is_u64() && port->as_u64() <= 65535 && entry.value.is_string()) {
        inputs.listeners[static_cast<std::uint16_t>(port->as_u64())] = entry.value.as_string();
      }
    }
  }
  inputs.tun_adapters = api::enabled_tun_adapters;
  // The smart port is set only when smart routing is on. An absent or out-of-range port then falls
  // back to 7900, so 70000 gives 7900, but 0 is kept.
  if (member(c, "smart_routing").truthy()) inputs.smart_port = port_member(c, "smart_port").value_or(7900);
  inputs.core_alive = member(c, "core_running").truthy();
  return checks::run_exit_check(inputs);
}

}  // namespace

// The map is built on the first call and lives until the process ends, so the reference stays
// valid. The transparent std::less<> allows lookup by string_view without building a string.
const std::map<std::string, Op, std::less<>>& trace_operations() {
  static const std::map<std::string, Op, std::less<>> ops = {
      {"probe_route_for_domain", probe_route},
      {"run_exit_check", exit_check},
      {"collect_system_report", [](const json::Value&) -> OpResult { return checks::collect_system_report(); }},
  };
  return ops;
}

}  // namespace tarvel::tools
