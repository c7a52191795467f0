#include "desktop/checks/transport/route_port_probes.h"

#include <gtest/gtest.h>

#include "common/sys/outside_endpoints.h"
#include "tests/helpers/scripted_http_server.h"

namespace tarvel::checks {
namespace {

std::string controller_reply(int status, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST(RouteDelayWithFallback, SecondProbeUrlAfterTheFirstFails) {
  const auto& urls = sys::outside_endpoints().probe_urls;
  ASSERT_EQ(urls.size(), 2u);
  struct Case {
    std::vector<std::string> replies;
    std::optional<std::uint64_t> delay;
    std::size_t asked;
  } cases[] = {
      {{controller_reply(200, R"({"delay":31})")}, 31, 1},
      {{controller_reply(504, "{}"), controller_reply(200, R"({"delay":77})")}, 77, 2},
      {{controller_reply(504, "{}"), controller_reply(500, "{}")}, std::nullopt, 2},
  };
  for (const Case& c : cases) {
    testing::ScriptedServer controller(c.replies);
    settings::ControllerEndpoint endpoint{"s", controller.port()};
    EXPECT_EQ(route_delay_with_fallback(endpoint, "R1"), c.delay);
    auto requests = controller.requests();
    ASSERT_EQ(requests.size(), c.asked);
    EXPECT_TRUE(requests[0].starts_with("GET /proxies/R1/delay?url=https%3A%2F%2F")) << requests[0];
    if (c.asked == 2) {
      EXPECT_NE(requests[0], requests[1]);
    }
  }
}

}  // namespace
}  // namespace tarvel::checks
