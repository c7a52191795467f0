/*
 * Builds one JSON report on how this machine's traffic leaves it, from the answers of the current
 * NetworkCheckEnv. run_exit_check adds the members in a fixed order, and the proxy part steers the
 * rest: the system setting yields an endpoint, a loopback endpoint gets an owner, and scheme and
 * owner decide whether the exit probes run. A query that fails leaves empty values or an error
 * member and the report goes on. system_routes_of filters and orders the route table without
 * needing the environment.
 */
#include "desktop/checks/exit/network_trace.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include <fmt/format.h>

#include "common/text/py_str.h"
#include "common/text/unicode.h"
#include "desktop/checks/exit/exit_probe_pair.h"
#include "desktop/checks/transport/network_check_env.h"
#include "desktop/import/system_proxy_owner.h"
#include "desktop/settings/exception_events.h"

namespace tarvel::checks {

namespace {

double now_seconds() {
  double seconds = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  return seconds < 0 ? 0.0 : seconds;
}

bool truthy_member(const json::Value& value, std::string_view key) {
  const json::Value* member = value.get(key);
  return member != nullptr && member->truthy();
}

// The listener map counts only while the core runs, since a stopped core holds no port; otherwise,
// or when the map lacks the port, the system's table is asked. A failed query and an empty table
// give the same `missing` answer.
json::Value owner_of(NetworkCheckEnv& env, const ExitCheckInputs& inputs, std::uint16_t port) {
  if (inputs.core_alive) {
    if (auto own = inputs.listeners.find(port); own != inputs.listeners.end()) {
      return json::Object{{"tarvel", true}, {"route", own->second}};
    }
  }
  auto owners = env.tcp_port_owner({port});
  if (!owners || owners->empty()) return json::Object{{"tarvel", false}, {"process", ""}, {"missing", true}};
  const platform::PortOwner& first = owners->front();
  std::string process = first.process;
  // The table may carry a message about permissions in place of a name, so such text is dropped
  // and the name is looked up again by pid.
  if (process.empty() || process.find("权限") != std::string::npos || process.find("无法") != std::string::npos) {
    process = imports::process_image_name(first.pid);
  }
  std::string client = imports::proxy_software_display_name(process);
  return json::Object{
      {"tarvel", false}, {"process", process}, {"pid", json::Value::u64(first.pid)}, {"client", client}};
}

// The upper-case variable when it holds valid, non-empty text, else the lower-case one (the
// names match without regard to case where the trace's platform defines them).
std::optional<std::string> proxy_variable(std::string_view upper) {
  for (const std::string& name : {std::string(upper), text::ascii_lower(upper)}) {
    const char* value = std::getenv(name.c_str());
    if (value != nullptr && *value != '\0' && text::is_valid_utf8(value)) return std::string(value);
  }
  return std::nullopt;
}

bool is_ipv6(const sys::RouteRow& row) { return row.destination.find(':') != std::string::npos; }

}  // namespace

json::Array system_routes_of(std::vector<sys::RouteRow> rows) {
  std::erase_if(rows, [](const sys::RouteRow& r) { return r.type == sys::kRouteInvalid; });
  // Default routes first, IPv4 before IPv6 and the cheapest first, as the system picks them;
  // the others keep the tables' order.
  std::stable_sort(rows.begin(), rows.end(), [](const sys::RouteRow& a, const sys::RouteRow& b) {
    bool a_default = a.prefix_length == 0;
    bool b_default = b.prefix_length == 0;
    if (a_default != b_default) return a_default;
    // Two non-default routes count as equal, which is what lets the stable sort keep their order.
    if (!a_default) return false;
    // The family outranks the metric: an IPv4 default of metric 50 goes ahead of an IPv6 one of
    // metric 10.
    if (is_ipv6(a) != is_ipv6(b)) return !is_ipv6(a);
    return a.metric < b.metric;
  });
  json::Array out;
  for (const sys::RouteRow& r : rows) {
    out.push_back(json::Object{{"destination", fmt::format("{}/{}", r.destination, r.prefix_length)},
                               {"gateway", r.type == sys::kRouteIndirect ? r.next_hop : std::string()},
                               {"interface", r.interface_name},
                               {"metric", json::Value::u64(r.metric)}});
  }
  return out;
}

json::Value run_exit_check(const ExitCheckInputs& inputs) {
  std::shared_ptr<NetworkCheckEnv> env = network_check_env();
  json::Object report;
  report.push_back("checked_at", now_seconds());
  report.push_back("platform", "win32");

  std::string name;
  std::string gateway;
  if (auto adapter = env->default_route_adapter()) {
    name = adapter->first;
    gateway = adapter->second;
  }
  std::string address = env->outbound_local_address(name);
  report.push_back("interface", json::Object{{"name", name}, {"gateway", gateway}, {"address", address}});

  json::Array tuns;
  // Calling an empty std::function would throw; no function and a failed listing both give an
  // empty array.
  if (inputs.tun_adapters) {
    if (auto names = inputs.tun_adapters()) {
      for (const auto& tun : *names) {
        tuns.push_back(json::Object{
            {"name", tun}, {"tarvel", tun == kOwnTunAdapter}, {"address", env->outbound_local_address(tun)}});
      }
    }
  }
  report.push_back("tuns", std::move(tuns));

  json::Object variables;
  for (std::string_view variable : {"HTTPS_PROXY", "HTTP_PROXY", "ALL_PROXY"}) {
    if (auto value = proxy_variable(variable); value && !value->empty()) variables.push_back(std::string(variable), *value);
  }
  report.push_back("env", std::move(variables));

  // Seeded so that `enabled` can be looked up below without a null check, even when the setting
  // could not be read.
  json::Object proxy{{"enabled", false}, {"server", ""}, {"pac", ""}};
  auto settings = env->system_proxy_settings();
  if (settings && settings->is_object()) {
    for (const auto& member : settings->as_object()) proxy.set(member.key, member.value);
  } else {
    proxy.push_back("error", std::string(kProxySettingUnreadable));
  }
  std::optional<imports::ProxyServerEntry> endpoint;
  // A truthy value such as 1 switches the proxy on as well as true does. A server text that does
  // not parse leaves no endpoint, hence no owner and no `via_proxy`.
  if (proxy.find("enabled")->truthy()) {
    const json::Value* server = proxy.find("server");
    std::string text = server != nullptr && server->truthy() ? text::py_str(*server) : std::string();
    endpoint = imports::parse_proxy_server_value(text);
  }
  if (endpoint) {
    bool local = imports::is_loopback_host(endpoint->host);
    proxy.push_back("scheme", endpoint->scheme);
    proxy.push_back("host", endpoint->host);
    proxy.push_back("port", json::Value::u64(endpoint->port));
    proxy.push_back("local", local);
    if (local) proxy.push_back("owner", owner_of(*env, inputs, endpoint->port));
  }
  json::Value proxy_value = std::move(proxy);

  std::optional<json::Value> via_proxy;
  bool probed = false;
  if (endpoint) {
    // Points into proxy_value, so it must be used before that is moved into the report.
    const json::Value* owner = proxy_value.get("owner");
    if (endpoint->scheme != "http") {
      via_proxy = json::Object{{"ok", false}, {"error", std::string(kSocksExitUnchecked)}};
    } else if (inputs.smart_port && *inputs.smart_port == endpoint->port && owner != nullptr &&
               truthy_member(*owner, "tarvel")) {
      // With smart routing the exit depends on the target, so one probe could not name it. If
      // another program holds the port, or the core is stopped, the owner is not ours and the
      // probes run.
      via_proxy = json::Object{{"ok", false}, {"skipped", true}, {"reason", std::string(kSmartRoutingExit)}};
    } else {
      via_proxy = run_exit_probe_pair(*env, ProxyEndpoint{endpoint->host, endpoint->port});
      probed = true;
    }
  }
  report.push_back("proxy", std::move(proxy_value));
  report.push_back("direct", json::Object{{"ok", false}, {"skipped", true}, {"reason", std::string(kPrivacyReason)}});
  if (via_proxy) {
    const json::Value* ok = via_proxy->get("ok");
    // The skipped and SOCKS results also say ok:false, so `probed` keeps them out of the exception
    // events.
    if (probed && ok != nullptr && *ok == json::Value(false)) {
      settings::record_exception("check.proxy_exit", "exit_unavailable");
    }
    report.push_back("via_proxy", std::move(*via_proxy));
  }
  report.push_back("system_routes", system_routes_of(env->system_routes()));
  return report;
}

}  // namespace tarvel::checks
