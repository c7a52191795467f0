/*
 * Tests exit detection without a network by scripting the echo services and the comparison pages.
 * Scripted feeds detect_route_exit_ip directly and logs the requests, so the tests check their
 * order as well as the result. FakeNodeEnv puts fixed answers behind probe_route_exit, where the
 * tests check how an empty result or an error text turns into an AppError.
 */
#include "desktop/checks/exit/exit_detection.h"

#include <gtest/gtest.h>

#include <map>

#include "common/json/reader.h"
#include "common/sys/outside_endpoints.h"
#include "desktop/checks/exit_probe.h"
#include "desktop/checks/node_test_env.h"

namespace tarvel::checks {
namespace {

// Dereferences the parse result unchecked, so the text given here must be valid JSON.
json::Value parsed(std::string_view text) { return *json::parse_json_text(text); }

using Echo = std::expected<std::string, settings::AppError>;

// Echo answers by service name and pages by side; everything asked is written down.
struct Scripted {
  std::map<std::string, Echo> echoes;
  std::map<std::string, std::expected<json::Value, std::string>> pages;
  // Both fetchers append to this one list, which keeps the order between echo requests and pages
  // visible.
  std::vector<std::string> asked;

  // The returned function captures this, so the Scripted object has to outlive it.
  FetchEchoViaPort fetch() {
    return [this](std::uint16_t, const std::string& host, double timeout) -> Echo {
      EXPECT_EQ(timeout, 5.0);
      // Detection passes a host while the script is keyed by service name, so the name is looked
      // up through check_host. A host without a script is logged as it stands and refused, which
      // then shows up as a mismatch in asked.
      for (const auto& [name, answer] : echoes) {
        if (sys::check_host(name) == host) {
          asked.push_back(name);
          return answer;
        }
      }
      asked.push_back(host);
      return std::unexpected(settings::AppError::refused("refused"));
    };
  }
  SplitExitsViaPort split() {
    return [this](std::uint16_t, const std::string& side) -> std::expected<json::Value, std::string> {
      asked.push_back(side);
      auto found = pages.find(side);
      // A side without a script fails, so an empty pages map means that neither page can be read.
      if (found == pages.end()) return std::unexpected(std::string("连接超时"));
      return found->second;
    };
  }
};

TEST(DetectRouteExitIp, FamiliesFallbacksAndHints) {
  const auto fail = std::unexpected(settings::AppError::refused("出口检测失败"));
  struct Case {
    const char* name;
    std::string hint;
    std::map<std::string, Echo> echoes;
    std::map<std::string, std::expected<json::Value, std::string>> pages;
    // Finding nothing is still a successful result with an empty optional; no case in this table
    // expects an error.
    std::optional<std::string> found_ip;  // none: nothing found
    std::vector<std::string> asked;
  } cases[] = {
      {"echo A answers", "", {{"echo_v4_a", "198.51.100.7"}}, {}, "198.51.100.7", {"echo_v4_a"}},
      {"an untrimmed answer moves on", "1.1.1.1", {{"echo_v4_a", "1.2.3.4\n"}, {"echo_v4_b", "5.6.7.8"}}, {}, "5.6.7.8",
       {"echo_v4_a", "echo_v4_b"}},
      {"IPv6 hint asks only the IPv6 services and reads no page", "2001:db8::1",
       {{"echo_v6_a", fail}, {"echo_v6_b", fail}}, {{"cn", parsed(R"({"ip":"1.2.3.4"})")}}, std::nullopt,
       {"echo_v6_a", "echo_v6_b"}},
      {"pages cn then google", "", {{"echo_v4_a", fail}, {"echo_v4_b", fail}},
       {{"google", parsed(R"({"ip":"9.9.9.9","location":"X"})")}}, "9.9.9.9",
       {"echo_v4_a", "echo_v4_b", "cn", "google"}},
      {"IPv4 hint skips an IPv6 page", "1.1.1.1", {{"echo_v4_a", fail}, {"echo_v4_b", fail}},
       {{"cn", parsed(R"({"ip":"2001:db8::5"})")}, {"google", parsed(R"({"ip":"8.8.8.8"})")}}, "8.8.8.8",
       {"echo_v4_a", "echo_v4_b", "cn", "google"}},
      {"without a hint an IPv6 page counts", "", {{"echo_v4_a", fail}, {"echo_v4_b", fail}},
       {{"cn", parsed(R"({"ip":"2001:db8::5"})")}}, "2001:db8::5", {"echo_v4_a", "echo_v4_b", "cn"}},
      {"nothing anywhere", "", {{"echo_v4_a", fail}, {"echo_v4_b", fail}}, {}, std::nullopt,
       {"echo_v4_a", "echo_v4_b", "cn", "google"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new script per case starts with an empty asked list.
    Scripted scripted{c.echoes, c.pages, {}};
    auto result = detect_route_exit_ip(scripted.fetch(), scripted.split(), 7890, c.hint);
    ASSERT_TRUE(result) << result.error();
    if (c.found_ip) {
      // The result has two layers: the outer one tells failure from success, the inner one whether
      // something was found.
      ASSERT_TRUE(*result);
      EXPECT_EQ(*(*result)->get("ip"), json::Value(*c.found_ip));
    } else {
      EXPECT_FALSE(*result);
    }
    EXPECT_EQ(scripted.asked, c.asked);
  }
}

TEST(DetectRouteExitIp, EchoAnswerCarriesItsRequestTime) {
  Scripted scripted{{{"echo_v4_a", "198.51.100.7"}}, {}, {}};
  auto result = detect_route_exit_ip(scripted.fetch(), scripted.split(), 1, "");
  ASSERT_TRUE(result && *result);
  // An echo result holds just "ip" and "request_ms". The time varies from run to run, so only its
  // type is checked.
  EXPECT_EQ((*result)->as_object().size(), 2u);
  EXPECT_TRUE((*result)->get("request_ms")->is_integer());
}

// The same bad hint gives an error text on the route path, where fallback is on, and an empty
// success for the node with fallback off. Both return before the first fetch, so port 1 is never
// contacted.
TEST(DetectExitIp, BadHintMakesNoRequest) {
  Scripted scripted;
  auto route = detect_route_exit_ip(scripted.fetch(), scripted.split(), 1, "not-an-ip");
  EXPECT_EQ(route, (ExitDetection(std::unexpected(std::string("'not-an-ip' does not appear to be an IPv4 or IPv6 address")))));
  EXPECT_TRUE(scripted.asked.empty());
  auto node = detect_node_exit_ip(1, "not-an-ip", false);
  ASSERT_TRUE(node);
  EXPECT_FALSE(*node);
}

// The probe reads the current node-test environment: scripted answers stand in for it.
class FakeNodeEnv final : public NodeTestEnv {
 public:
  explicit FakeNodeEnv(Echo echo, std::expected<json::Value, std::string> page)
      : echo_(std::move(echo)), page_(std::move(page)) {}
  // The host is ignored, so a failing echo fails for both services and sends detection on to the
  // pages.
  Echo public_ip_via_port(std::uint16_t, const std::string&, double) override {
    return echo_;
  }
  // Both sides get the same page, so the first one, "cn", already settles the result.
  std::expected<json::Value, std::string> loopback_split_exit(std::uint16_t, const std::string&) override { return page_; }

 private:
  Echo echo_;
  std::expected<json::Value, std::string> page_;
};

// The braces end each scoped environment before the next one is set up.
TEST(ProbeRouteExit, AddressNothingAndBadPageAddress) {
  const auto none = std::unexpected(std::string("x"));
  const auto no_echo = std::unexpected(settings::AppError::refused("x"));
  {
    ScopedNodeTestEnv scoped(std::make_shared<FakeNodeEnv>("198.51.100.7", none));
    auto found = probe_route_exit(1, "198.51.100.7");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->to_string(), "198.51.100.7");
  }
  {
    ScopedNodeTestEnv scoped(std::make_shared<FakeNodeEnv>(no_echo, none));
    // Detection reports nothing found as a success; the probe is expected to turn that into an
    // error of its own.
    EXPECT_EQ(probe_route_exit(1, "").error(), settings::AppError::refused("出口检测站点均未返回有效 IP。"));
  }
  {
    ScopedNodeTestEnv scoped(std::make_shared<FakeNodeEnv>(no_echo, parsed(R"({"ip":"1.2.3.4 "})")));
    EXPECT_EQ(probe_route_exit(1, "").error(),
              settings::AppError::refused("'1.2.3.4 ' does not appear to be an IPv4 or IPv6 address"));
  }
  {
    // The hint is rejected before the environment is asked, and detection's text must arrive
    // unchanged inside the AppError.
    ScopedNodeTestEnv scoped(std::make_shared<FakeNodeEnv>(no_echo, none));
    EXPECT_EQ(probe_route_exit(1, "bad").error(),
              settings::AppError::refused("'bad' does not appear to be an IPv4 or IPv6 address"));
  }
}

}  // namespace
}  // namespace tarvel::checks
