/*
 * Checks the search for the system proxy's owner, first its parts through tables of inputs and
 * expected results, then the whole path. The first tables feed text straight to the parser, the
 * loopback check and the product lookup, while the later tests pass in a prepared reading built
 * from JSON text. The whole-path tests use real loopback ports, so the port lookup runs against
 * the system, and where a listener is expected it is this test process itself.
 */
#include "desktop/import/system_proxy_owner.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include "common/json/compact.h"
#include "common/json/reader.h"
#include "common/sys/socket.h"

namespace tarvel::imports {
namespace {

json::Value parse(std::string_view text) { return *json::parse_json_text(text); }

// The lambda keeps its own copy of the parsed value, so the reading can be called repeatedly after
// text is gone.
ProxySettingsReading reading_of(std::string_view text) {
  json::Value value = parse(text);
  return [value] { return std::expected<json::Value, settings::AppError>(value); };
}

// Among the failing rows, 70000 passes the 65535 limit, ":7890" has no host, and "ftp" is a key
// the parser never asks for.
TEST(SystemProxyOwner, ReadsTheEntryAWindowsProxyServerValueNames) {
  const struct {
    std::string_view text;
    std::optional<ProxyServerEntry> entry;
  } cases[] = {
      {"127.0.0.1:7890", ProxyServerEntry{"http", "127.0.0.1", 7890}},
      {"http=127.0.0.1:7890;https=127.0.0.1:7891", ProxyServerEntry{"http", "127.0.0.1", 7891}},
      {"socks=127.0.0.1:1080", ProxyServerEntry{"socks", "127.0.0.1", 1080}},
      {"[::1]:7890", ProxyServerEntry{"http", "::1", 7890}},
      {"http=proxy:80;https=127.0.0.1:7891", ProxyServerEntry{"http", "127.0.0.1", 7891}},
      {"ftp=1.2.3.4:21", std::nullopt},
      {"127.0.0.1:7890/", ProxyServerEntry{"http", "127.0.0.1", 7890}},
      {"http://127.0.0.1:7890", ProxyServerEntry{"http", "127.0.0.1", 7890}},
      {":7890", std::nullopt},
      {"127.0.0.1:70000", std::nullopt},
      {"127.0.0.1:+80", std::nullopt},
      {"127.0.0.1:0", ProxyServerEntry{"http", "127.0.0.1", 0}},
      {"", std::nullopt},
      // A later piece with the same key wins; a piece "=v" is the plain entry.
      {" HTTP=1.1.1.1:1 ; http=2.2.2.2:2 ;;", ProxyServerEntry{"http", "2.2.2.2", 2}},
      {"=10.0.0.1:3128", ProxyServerEntry{"http", "10.0.0.1", 3128}},
      // A plain entry whose port is bad falls through to the next key.
      {"127.0.0.1:x;socks=127.0.0.1:1080", ProxyServerEntry{"socks", "127.0.0.1", 1080}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_proxy_server_value(c.text), c.entry) << c.text;
}

TEST(SystemProxyOwner, TellsLoopbackHostsWithoutLookingNamesUp) {
  const struct {
    std::string_view host;
    bool loopback;
  } cases[] = {{"LOCALHOST", true},       {"127.1.2.3", true},         {"::1", true},
               {"::ffff:127.0.0.1", true}, {"0.0.0.0", false},          {"localhost.localdomain", false},
               {"localhost.", false},      {"::ffff:10.0.0.1", false}, {"::2", false},
               {"128.0.0.1", false},       {"", false}};
  for (const auto& c : cases) EXPECT_EQ(is_loopback_host(c.host), c.loopback) << c.host;
}

// "Clash Verge.exe" gives "Clash" because the key "clash-verge" needs a hyphen where this name has
// a space, so the shorter key "clash" is the first to occur.
TEST(SystemProxyOwner, NamesTheProductTheFirstMatchingKeyGives) {
  const struct {
    std::string_view name;
    std::string_view product;
  } cases[] = {{"verge-mihomo.exe", "Clash Verge"}, {"clash-verge-service.exe", "Clash Verge"},
               {"Clash Verge.exe", "Clash"},        {"mihomo-windows-amd64.exe", "Mihomo"},
               {"CFW.exe", ""},                     {"Clash for Windows.exe", "Clash for Windows"},
               {"XRAY.EXE", "Xray"},                {"v2rayN.exe", "v2rayN"},
               {"Tarvel", "Tarvel"},                {"sing-box", "sing-box"}};
  for (const auto& c : cases) EXPECT_EQ(proxy_software_display_name(c.name), c.product) << c.name;
}

// Enabled is judged by truthiness, so 1 passes and 0 or a missing member does not; the row with 1
// fails only on its socks entry.
TEST(SystemProxyOwner, GivesAnEndpointOnlyForAnEnabledHttpProxy) {
  const struct {
    std::string_view reading;
    std::optional<SystemProxyEndpoint> endpoint;
  } cases[] = {
      {R"({"enabled": true, "server": "127.0.0.1:7890", "pac": ""})", SystemProxyEndpoint{"127.0.0.1", 7890}},
      {R"({"enabled": 1, "server": "socks=127.0.0.1:1080"})", std::nullopt},
      {R"({"enabled": 0, "server": "127.0.0.1:7890"})", std::nullopt},
      {R"({"enabled": true, "server": ""})", std::nullopt},
      {R"({"server": "127.0.0.1:7890"})", std::nullopt},
      {R"([1, 2])", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(read_windows_proxy_settings(reading_of(c.reading)), c.endpoint) << c.reading;
  auto failing = [] { return std::expected<json::Value, settings::AppError>(std::unexpected(settings::AppError::internal("x"))); };
  EXPECT_EQ(read_windows_proxy_settings(failing), std::nullopt);
}

TEST(SystemProxyOwner, NamesTheOwnPortsOnlyWhileTheCoreRunsAndElseTheListener) {
  // Port 0 lets the system pick a free port. The listener has to stay open until the loop ends,
  // since the lookup finds this process through it.
  auto listener = sys::Listener::bind("127.0.0.1", 0);
  ASSERT_TRUE(listener);
  const std::string port = std::to_string(listener->port());
  auto read = reading_of(R"({"enabled": true, "server": "127.0.0.1:)" + port + R"("})");
  const std::string own = R"({"tarvel":true,"port":)" + port + "}";
  // The process name is that of the test program, so renaming the program changes this text;
  // "Tarvel" follows from the key "tarvel" inside it.
  const std::string other = R"({"tarvel":false,"pid":)" + std::to_string(::getpid()) + R"(,"port":)" + port +
                            R"(,"process":"tarvel_import_test","client":"Tarvel"})";
  const struct {
    std::string settings;
    bool running;
    std::string owner;
  } cases[] = {
      {R"({"routes": [{"port": )" + port + "}]}", true, own},
      {R"({"routes": [{"port": )" + port + "}]}", false, other},
      {R"({"routes": [{"port": "x"}], "smart_routing": {"enabled": true, "port": )" + port + "}}", true, own},
      {R"({"smart_routing": {"enabled": false, "port": )" + port + "}}", true, other},
      {R"({"routes": "x", "smart_routing": []})", true, other},
  };
  for (const auto& c : cases) {
    auto owner = find_system_proxy_owner(read, c.running, parse(c.settings));
    ASSERT_TRUE(owner) << c.settings;
    // Comparing the compact text also checks the order of the members.
    EXPECT_EQ(json::compact_json(*owner, {}), c.owner) << c.settings;
  }
  // The own smart-routing port counts as 7900 when none is set.
  auto smart = reading_of(R"({"enabled": true, "server": "127.0.0.1:7900"})");
  // Nothing has to listen on 7900 here: a match with an own port returns before the listeners are
  // looked up.
  auto owner = find_system_proxy_owner(smart, true, parse(R"({"smart_routing": {"enabled": true}})"));
  ASSERT_TRUE(owner);
  EXPECT_EQ(json::compact_json(*owner, {}), R"({"tarvel":true,"port":7900})");
}

TEST(SystemProxyOwner, FindsNoOwnerForASocksRemoteOrUnservedProxy) {
  auto free_port = sys::free_loopback_port();
  ASSERT_TRUE(free_port);
  for (const std::string& server :
       std::vector<std::string>{"socks=127.0.0.1:1080", "10.1.2.3:8080", "127.0.0.1:" + std::to_string(*free_port)}) {
    auto read = reading_of(R"({"enabled": true, "server": ")" + server + R"("})");
    EXPECT_EQ(find_system_proxy_owner(read, false, json::Object{}), std::nullopt) << server;
  }
}

}  // namespace
}  // namespace tarvel::imports
