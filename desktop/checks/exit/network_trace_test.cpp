/*
 * Checks the trace report against a machine whose answers are fixed. Each test fills a MachineEnv,
 * installs it with ScopedNetworkCheckEnv, calls run_exit_check and compares members as compact
 * JSON text, so the order of members counts too. The first test walks a table of proxy settings
 * and also counts probes and exception events; the others cover adapters, environment variables
 * and routes. Events and variables live outside the fake machine, so the tests that depend on them
 * reset them.
 */
#include "desktop/checks/exit/network_trace.h"

#include <gtest/gtest.h>

#include <atomic>

#include <cstdlib>

#include "common/json/compact.h"
#include "common/json/reader.h"
#include "desktop/checks/transport/network_check_env.h"
#include "desktop/settings/exception_events.h"

namespace tarvel::checks {
namespace {

// Dereferences the parse result unchecked, so the text must be valid JSON.
json::Value parsed(std::string_view text) { return *json::parse_json_text(text); }
std::string dump(const json::Value& value) { return json::compact_json(value, {}); }

// A missing member reads as a default-made value, so a comparison can fail with a message instead
// of following a null pointer. The reference may point into `value`: with a temporary report it
// holds only until the end of the same full expression.
const json::Value& at(const json::Value& value, std::string_view key) {
  static const json::Value missing;
  const json::Value* member = value.get(key);
  return member != nullptr ? *member : missing;
}

// A machine of fixed answers; the probes fail unless told otherwise.
class MachineEnv : public NetworkCheckEnv {
 public:
  std::optional<json::Value> setting;  // none: the reading fails
  // None makes the owner query fail; an empty vector is a query that found nobody.
  std::optional<std::vector<platform::PortOwner>> owners;
  json::Value echo = parsed(R"({"ok":false,"error":"连接失败"})");
  std::atomic<int> probes = 0;  // the two probes run on threads of their own
  std::vector<std::uint16_t> owner_ports;
  std::vector<sys::RouteRow> routes;

  std::expected<std::pair<std::string, std::string>, settings::AppError> default_route_adapter() override {
    return std::make_pair(std::string("eth0"), std::string("10.0.0.1"));
  }
  // Puts the adapter's name in the answer, so the report shows which adapter was asked about.
  std::string outbound_local_address(const std::string& adapter) override { return "addr-of-" + adapter; }
  std::vector<sys::RouteRow> system_routes() override { return routes; }
  std::expected<json::Value, settings::AppError> system_proxy_settings() override {
    if (!setting) return std::unexpected(settings::AppError::internal("no"));
    return *setting;
  }
  std::expected<std::vector<platform::PortOwner>, settings::AppError> tcp_port_owner(
      const std::vector<std::uint16_t>& ports) override {
    owner_ports.insert(owner_ports.end(), ports.begin(), ports.end());
    if (!owners) return std::unexpected(settings::AppError::internal("no"));
    return *owners;
  }
  // Counts as one probe, as cdn_trace does, so a pair that ran shows as 2.
  json::Value direct_public_ip(const std::optional<ProxyEndpoint>&) override {
    ++probes;
    return echo;
  }
  json::Value cdn_trace(const std::string&, const std::optional<ProxyEndpoint>&, const TraceInspector*) override {
    ++probes;
    return parsed(R"({"ok":false,"error":"连接失败"})");
  }
  json::Value ip_location(const std::optional<ProxyEndpoint>&, const std::string&) override { return json::Object{}; }
};

// Each case leads from a raw setting to the `proxy` and `via_proxy` members. In the smart routing
// case port 7900 is in the listener map and the core runs, so the owner is ours; as 7900 is also
// smart_port, the pair is skipped, with 0 probes and 0 events.
TEST(RunExitCheck, ProxySettingOwnersAndProbes) {
  platform::PortOwner other{"127.0.0.1", "verge-mihomo.exe", 4321, 7897};
  // The name holds the permission text, so owner_of looks the pid up instead. 0xFFFFFFF0 is
  // 4294967280, above the signed 32-bit range, and must come out unsigned; the expected empty name
  // relies on no process having that id.
  platform::PortOwner unreadable{"127.0.0.1", "无法读取（权限限制或进程已退出）", 0xFFFFFFF0u, 7897};
  struct Case {
    const char* name;
    // None stands for a reading that fails, which must leave the default members plus `error`.
    std::optional<std::string> setting;
    std::optional<std::vector<platform::PortOwner>> owners;
    // With false, port 7890 is looked up in the owner table although the listener map has it.
    bool core_alive;
    std::optional<std::uint16_t> smart_port;
    // Compared as text: the setting's own members come first, then the derived scheme, host, port,
    // local and owner.
    const char* proxy;
    const char* via_proxy;  // nullptr: no member
    // 2 when the pair runs, 0 when it is skipped or there is no endpoint.
    int probes;
    // 1 after a failed pair; the SOCKS and smart routing results are ok:false too but record
    // nothing.
    int events;
  } cases[] = {
      {"off", R"({"enabled":false,"server":"127.0.0.1:7890","pac":""})", std::nullopt, true, std::nullopt,
       R"({"enabled":false,"server":"127.0.0.1:7890","pac":""})", nullptr, 0, 0},
      {"unreadable", std::nullopt, std::nullopt, true, std::nullopt,
       R"({"enabled":false,"server":"","pac":"","error":"无法读取系统代理设置"})", nullptr, 0, 0},
      {"own route while the core runs", R"({"enabled":1,"server":"127.0.0.1:7890","pac":""})", std::nullopt, true,
       std::nullopt,
       R"({"enabled":1,"server":"127.0.0.1:7890","pac":"","scheme":"http","host":"127.0.0.1","port":7890,"local":true,"owner":{"tarvel":true,"route":"香港"}})",
       R"({"ok":false,"error":"连接失败"})", 2, 1},
      {"core stopped asks the owner table", R"({"enabled":true,"server":"localhost:7890","pac":""})",
       std::vector<platform::PortOwner>{}, false, std::nullopt,
       R"({"enabled":true,"server":"localhost:7890","pac":"","scheme":"http","host":"localhost","port":7890,"local":true,"owner":{"tarvel":false,"process":"","missing":true}})",
       R"({"ok":false,"error":"连接失败"})", 2, 1},
      {"another program", R"({"enabled":true,"server":"127.0.0.1:7897","pac":""})",
       std::vector<platform::PortOwner>{other, unreadable}, true, std::nullopt,
       R"({"enabled":true,"server":"127.0.0.1:7897","pac":"","scheme":"http","host":"127.0.0.1","port":7897,"local":true,"owner":{"tarvel":false,"process":"verge-mihomo.exe","pid":4321,"client":"Clash Verge"}})",
       R"({"ok":false,"error":"连接失败"})", 2, 1},
      {"an unreadable owner falls back to its id", R"({"enabled":true,"server":"127.0.0.1:7897","pac":""})",
       std::vector<platform::PortOwner>{unreadable}, true, std::nullopt,
       R"({"enabled":true,"server":"127.0.0.1:7897","pac":"","scheme":"http","host":"127.0.0.1","port":7897,"local":true,"owner":{"tarvel":false,"process":"","pid":4294967280,"client":""}})",
       R"({"ok":false,"error":"连接失败"})", 2, 1},
      {"socks", R"({"enabled":true,"server":"socks=127.0.0.1:1080","pac":""})", std::nullopt, true, std::nullopt,
       R"({"enabled":true,"server":"socks=127.0.0.1:1080","pac":"","scheme":"socks","host":"127.0.0.1","port":1080,"local":true,"owner":{"tarvel":false,"process":"","missing":true}})",
       R"({"ok":false,"error":"SOCKS 代理暂不检测出口"})", 0, 0},
      {"smart routing entry", R"({"enabled":true,"server":"127.0.0.1:7900","pac":""})", std::nullopt, true, 7900,
       R"({"enabled":true,"server":"127.0.0.1:7900","pac":"","scheme":"http","host":"127.0.0.1","port":7900,"local":true,"owner":{"tarvel":true,"route":"智能分流入口"}})",
       R"({"ok":false,"skipped":true,"reason":"出口由目标匹配的分流规则决定"})", 0, 0},
      {"remote proxy has no owner", R"({"enabled":true,"server":"proxy.example:3128","pac":""})", std::nullopt, true,
       std::nullopt,
       R"({"enabled":true,"server":"proxy.example:3128","pac":"","scheme":"http","host":"proxy.example","port":3128,"local":false})",
       R"({"ok":false,"error":"连接失败"})", 2, 1},
      {"unparsable server", R"({"enabled":true,"server":"no-port","pac":""})", std::nullopt, true, std::nullopt,
       R"({"enabled":true,"server":"no-port","pac":""})", nullptr, 0, 0},
  };
  for (const auto& c : cases) {
    auto env = std::make_shared<MachineEnv>();
    if (c.setting) env->setting = parsed(*c.setting);
    env->owners = c.owners;
    ScopedNetworkCheckEnv scoped(env);
    // Emptied so that the count below covers this case alone.
    settings::replace_exception_events({});
    ExitCheckInputs inputs;
    inputs.listeners = {{7890, "香港"}, {7900, "智能分流入口"}};
    inputs.core_alive = c.core_alive;
    inputs.smart_port = c.smart_port;
    json::Value report = run_exit_check(inputs);
    EXPECT_EQ(dump(at(report, "proxy")), c.proxy) << c.name;
    if (c.via_proxy == nullptr) {
      EXPECT_EQ(report.get("via_proxy"), nullptr) << c.name;
    } else {
      EXPECT_EQ(dump(at(report, "via_proxy")), c.via_proxy) << c.name;
    }
    // The direct exit stays unprobed whatever the proxy setting says.
    EXPECT_EQ(dump(at(report, "direct")), R"({"ok":false,"skipped":true,"reason":"隐私保护已开启，未探测直连出口"})") << c.name;
    EXPECT_EQ(env->probes.load(), c.probes) << c.name;
    auto events = settings::exception_events();
    // ASSERT ends the whole test here, so a mismatch keeps the later cases from running.
    ASSERT_EQ(static_cast<int>(events.size()), c.events) << c.name;
    for (const auto& event : events) {
      EXPECT_EQ(event.source, "check.proxy_exit");
      EXPECT_EQ(event.reason, "exit_unavailable");
    }
  }
}

TEST(RunExitCheck, InterfaceTunsAndVariablesInOrder) {
  auto env = std::make_shared<MachineEnv>();
  env->setting = parsed(R"({"enabled":false,"server":"","pac":""})");
  ScopedNetworkCheckEnv scoped(env);
  // An empty upper-case variable counts as unset, so the lower-case one supplies the value, still
  // reported under HTTPS_PROXY. setenv is POSIX, where the two names are separate variables.
  setenv("HTTPS_PROXY", "", 1);
  setenv("https_proxy", "http://lower:1", 1);
  // Empty in one spelling and unset in the other, so the report has no HTTP_PROXY member.
  setenv("HTTP_PROXY", "", 1);
  unsetenv("http_proxy");
  // The spaces must survive: values are reported untrimmed.
  setenv("ALL_PROXY", " socks5://all:2 ", 1);
  ExitCheckInputs inputs;
  inputs.tun_adapters = []() -> std::expected<std::vector<std::string>, settings::AppError> {
    // Only the exact spelling is ours; `tarveltun` must be reported as foreign.
    return std::vector<std::string>{"TarvelTun", "tarveltun", "Meta"};
  };
  json::Value report = run_exit_check(inputs);
  std::vector<std::string> names;
  for (const auto& member : report.as_object()) names.push_back(member.key);
  // No `via_proxy` stands between `direct` and `system_routes`, as a disabled proxy gives no
  // endpoint.
  EXPECT_EQ(names, (std::vector<std::string>{"checked_at", "platform", "interface", "tuns", "env", "proxy", "direct",
                                              "system_routes"}));
  EXPECT_EQ(at(report, "platform"), json::Value("win32"));
  EXPECT_EQ(dump(at(report, "interface")), R"({"name":"eth0","gateway":"10.0.0.1","address":"addr-of-eth0"})");
  EXPECT_EQ(dump(at(report, "tuns")),
            R"([{"name":"TarvelTun","tarvel":true,"address":"addr-of-TarvelTun"},)"
            R"({"name":"tarveltun","tarvel":false,"address":"addr-of-tarveltun"},{"name":"Meta","tarvel":false,"address":"addr-of-Meta"}])");
  EXPECT_EQ(dump(at(report, "env")), R"({"HTTPS_PROXY":"http://lower:1","ALL_PROXY":" socks5://all:2 "})");
  // Unset so that tests run later in this process do not see them.
  unsetenv("HTTPS_PROXY");
  unsetenv("https_proxy");
  unsetenv("HTTP_PROXY");
  unsetenv("ALL_PROXY");

  inputs.tun_adapters = []() -> std::expected<std::vector<std::string>, settings::AppError> {
    return std::unexpected(settings::AppError::internal("无法检查 Windows TUN 网卡状态。"));
  };
  // An error from the listing must still leave the member, as an empty array.
  EXPECT_EQ(at(run_exit_check(inputs), "tuns"), json::Value(json::Array{}));
}

sys::RouteRow route(std::string interface, std::string destination, int length, std::string next_hop,
                    std::uint32_t metric, int type) {
  sys::RouteRow r;
  r.interface_name = std::move(interface);
  r.destination = std::move(destination);
  r.prefix_length = length;
  r.next_hop = std::move(next_hop);
  r.metric = metric;
  r.type = type;
  return r;
}

// Default routes lead, IPv4 before IPv6 and the cheapest first; the others keep the tables'
// order, routes not in use are left out, and an on-link route names no gateway.
TEST(RunExitCheck, SystemRoutesDefaultsFirst) {
  auto env = std::make_shared<MachineEnv>();
  env->setting = parsed(R"({"enabled":false,"server":"","pac":""})");
  env->routes = {
      route("eth0", "192.168.1.0", 24, "0.0.0.0", 100, sys::kRouteDirect),
      route("wg0", "0.0.0.0", 0, "10.8.0.1", 50, sys::kRouteIndirect),
      route("eth0", "0.0.0.0", 0, "192.168.1.1", 10, sys::kRouteIndirect),
      route("eth0", "10.0.0.0", 8, "192.168.1.254", 0, sys::kRouteInvalid),
      route("eth0", "2001:db8::", 64, "::", 256, sys::kRouteDirect),
      route("eth0", "::", 0, "fe80::1", 1024, sys::kRouteIndirect),
      route("lo", "::", 0, "::", 0xffffffffu, sys::kRouteInvalid),
      route("eth0", "198.51.100.0", 24, "192.168.1.254", 5, sys::kRouteIndirect),
  };
  ScopedNetworkCheckEnv scoped(env);
  EXPECT_EQ(dump(at(run_exit_check({}), "system_routes")),
            R"([{"destination":"0.0.0.0/0","gateway":"192.168.1.1","interface":"eth0","metric":10},)"
            R"({"destination":"0.0.0.0/0","gateway":"10.8.0.1","interface":"wg0","metric":50},)"
            R"({"destination":"::/0","gateway":"fe80::1","interface":"eth0","metric":1024},)"
            R"({"destination":"192.168.1.0/24","gateway":"","interface":"eth0","metric":100},)"
            R"({"destination":"2001:db8::/64","gateway":"","interface":"eth0","metric":256},)"
            R"({"destination":"198.51.100.0/24","gateway":"192.168.1.254","interface":"eth0","metric":5}])");
  env->routes.clear();
  EXPECT_EQ(at(run_exit_check({}), "system_routes"), json::Value(json::Array{}));
}

}  // namespace
}  // namespace tarvel::checks
