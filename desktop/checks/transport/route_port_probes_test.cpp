/*
 * Runs the fallback delay and the exit address lookup against local servers. Each case sets how
 * the far side behaves, calls the function once and checks the result; the delay cases also count
 * the requests that the controller received.
 */
#include "desktop/checks/transport/route_port_probes.h"

#include <gtest/gtest.h>

#include "common/sys/outside_endpoints.h"
#include "tests/helpers/scripted_http_server.h"

namespace tarvel::checks {
namespace {

std::string controller_reply(int status, const std::string& body) {
  // Content-Length is taken from the body itself, so a case can change the JSON freely.
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST(RouteDelayWithFallback, SecondProbeUrlAfterTheFirstFails) {
  const auto& urls = sys::outside_endpoints().probe_urls;
  // The expected request counts of 1 and 2 rest on there being two URLs to try.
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
    // An assert rather than an expect, since requests is indexed below.
    ASSERT_EQ(requests.size(), c.asked);
    EXPECT_TRUE(requests[0].starts_with("GET /proxies/R1/delay?url=https%3A%2F%2F")) << requests[0];
    if (c.asked == 2) {
      // Both tries name the same route, so the probe URL in the query is what sets them apart.
      EXPECT_NE(requests[0], requests[1]);
    }
  }
}

// The exit sampling moves to the second echo service only after a refusal, so the lookup
// keeps apart a request that failed on its way from an answer without an address.
TEST(FetchPublicIpViaProxy, FailedRequestsAreIoFailuresAndBadPortsRefusals) {
  using settings::ErrorCode;
  std::uint16_t closed = 0;
  {
    // Bound only to obtain a free port number, then released at the end of the block so that
    // nothing listens there.
    auto bound = sys::Listener::bind("127.0.0.1", 0);
    ASSERT_TRUE(bound);
    closed = bound->port();
  }
  auto silent = sys::Listener::bind("127.0.0.1", 0);  // takes the connection, never answers
  ASSERT_TRUE(silent);
  testing::ScriptedServer refusing({"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n"});
  struct Case {
    const char* name;
    std::uint16_t port;
    ErrorCode code;
    std::string_view text;
  } cases[] = {
      {"port 0", 0, ErrorCode::action_refused, "端口必须是 1 到 65535 之间的整数。"},
      {"nothing listens", closed, ErrorCode::io_error, kExitProbeFailed},
      {"the proxy never answers", silent->port(), ErrorCode::timeout, kExitProbeFailed},
      {"the proxy refuses the tunnel", refusing.port(), ErrorCode::io_error, kExitProbeFailed},
  };
  for (const Case& c : cases) {
    // The 0.5 second limit keeps the silent case short. Names under .invalid are reserved and
    // never resolve, and no case gets as far as an answer from that host.
    auto got = fetch_public_ip_via_proxy(c.port, "echo.invalid", 0.5);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().code, c.code) << c.name;
    EXPECT_EQ(got.error().message, c.text) << c.name;
  }
}

}  // namespace
}  // namespace tarvel::checks
