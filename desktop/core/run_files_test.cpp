/*
 * Checks the listener port reader and the small lookups on tables of JSON texts, and the port
 * check against a real loopback socket. Table rows name their input on failure, so the broken one
 * can be found.
 */
#include "desktop/core/run_files.h"

#include <gtest/gtest.h>

#include "common/json/reader.h"
#include "common/sys/socket.h"

namespace tarvel::core {
namespace {

// An empty list of ports and no list at all are different expectations: the first is a success
// with nothing to report, the second a failure. 8e3 equals 8000 but is not a JSON integer, so it
// fails like 8080.0. In the row with ports 1 and 65536 the good first port does not save the call.
TEST(ConfigListenerPorts, IntegerPortsOnlyInOrder) {
  struct Case {
    const char* config;
    std::optional<std::vector<std::uint16_t>> ports;  // none: KeyError
  } cases[] = {
      {R"({"listeners": [{"port": 7891}, {"name": "x", "type": "tun", "port": 0}, {"port": 7891}]})",
       std::vector<std::uint16_t>{7891, 0, 7891}},
      {R"({"listeners": [{"port": 65535}]})", std::vector<std::uint16_t>{65535}},
      {R"({"listeners": []})", std::vector<std::uint16_t>{}},
      {R"({"listeners": {"port": 1}})", std::vector<std::uint16_t>{}},
      {R"({})", std::vector<std::uint16_t>{}},
      {R"([{"port": 1}])", std::vector<std::uint16_t>{}},
      {R"({"listeners": [{"port": 1}, {"port": 65536}]})", std::nullopt},
      {R"({"listeners": [{"port": -1}]})", std::nullopt},
      {R"({"listeners": [{"port": 8080.0}]})", std::nullopt},
      {R"({"listeners": [{"port": 8080.5}]})", std::nullopt},
      {R"({"listeners": [{"port": 8e3}]})", std::nullopt},
      {R"({"listeners": [{"port": "8080"}]})", std::nullopt},
      {R"({"listeners": [{"name": "no port"}]})", std::nullopt},
      {R"({"listeners": [7891]})", std::nullopt},
  };
  for (const auto& c : cases) {
    auto ports = config_listener_ports(*json::parse_json_text(c.config));
    if (c.ports) {
      ASSERT_TRUE(ports) << c.config;
      EXPECT_EQ(*ports, *c.ports) << c.config;
    } else {
      ASSERT_FALSE(ports) << c.config;
      EXPECT_EQ(ports.error(), AppError::internal("KeyError: 'port'"));
    }
  }
}

TEST(PortFree, TakenWhileASocketHoldsThePortFreeAfterItCloses) {
  // Port 0 lets the system choose a free port, so the test does not depend on a fixed one.
  auto held = sys::Listener::bind("127.0.0.1", 0);
  ASSERT_TRUE(held);
  std::uint16_t port = held->port();
  auto taken = port_free(port);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().code, settings::ErrorCode::io_error);
  *held = sys::Listener();
  // Assigning an empty listener above closed the held socket.
  EXPECT_TRUE(port_free(port));
  EXPECT_TRUE(port_free(port));  // the check itself leaves the port free
}

TEST(RunFiles, SystemProxyPortAndTheOrdinaryProxy) {
  // A "system_proxy_route" that names no route falls back to the first one: "z" gives route a's
  // 1.5, printed as a float.
  struct Case {
    const char* settings;
    const char* port;
  } cases[] = {
      {R"({"system_proxy_route": "b", "routes": [{"name": "a", "port": 1}, {"name": "b", "port": 7892}]})", "7892"},
      {R"({"system_proxy_route": "b", "routes": [{"name": "b", "port": "7892 "}]})", "7892 "},
      {R"({"system_proxy_route": "b", "routes": [{"name": "b"}]})", "None"},
      {R"({"system_proxy_route": "z", "routes": [{"name": "a", "port": 1.5}, {"name": "b", "port": 2}]})", "1.5"},
      {R"({"routes": []})", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(system_proxy_port(*json::parse_json_text(c.settings)), c.port) << c.settings;

  // Two proxies share the name, and "n" shows that the first is returned.
  auto config = *json::parse_json_text(
      R"({"proxies": [{"name": "a"}, {"name": "tarvel-ordinary", "n": 1}, {"name": "tarvel-ordinary", "n": 2}]})");
  EXPECT_EQ(find_ordinary_proxy(config), *json::parse_json_text(R"({"name": "tarvel-ordinary", "n": 1})"));
  EXPECT_EQ(find_ordinary_proxy(*json::parse_json_text(R"({"proxies": [{"name": "a"}]})")), std::nullopt);
  EXPECT_EQ(find_ordinary_proxy(*json::parse_json_text("{}")), std::nullopt);
  EXPECT_TRUE(contains_text("b", {"a", "b"}));
  // The match is exact, including case.
  EXPECT_FALSE(contains_text("B", {"a", "b"}));
}

}  // namespace
}  // namespace tarvel::core
