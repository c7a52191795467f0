/*
 * Tests check_via_listener and controller_port_avoiding without a real core. A Recorder stands in
 * for the implementation: it keeps the configuration and controller it was given and writes down
 * each start, check and release in order. Comparing that event list shows that the core outlives
 * the check and ends after it, whatever the check returned.
 */
#include "desktop/core/listener_check.h"


#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "common/json/reader.h"
#include "common/sys/limited_child_test_support.h"

namespace tarvel::core {
namespace {

json::Value parse(std::string_view text) { return *json::parse_json_text(text); }

struct Recorder : ListenerChecks {
  // Reports its own destruction to the recorder, which therefore has to outlive every core it
  // hands out.
  struct Core : ListenCore {
    explicit Core(Recorder& r) : owner(r) {}
    ~Core() override { owner.events.push_back("released"); }
    Recorder& owner;
  };
  std::vector<std::string> events;
  json::Value config;
  std::optional<ListenerController> controller;
  std::optional<AppError> start_error;
  std::optional<AppError> check_error;
  json::Value answer = parse(R"({"delay": null, "verdict": "失败"})");

  std::expected<std::unique_ptr<ListenCore>, AppError> start_listen_core(const json::Value& c, std::uint16_t) override {
    // Returns before anything is recorded, so a refused start leaves the events empty.
    if (start_error) return std::unexpected(*start_error);
    config = c;
    events.push_back("started");
    return std::make_unique<Core>(*this);
  }
  std::expected<json::Value, AppError> check_route_exit(const json::Value&, const json::Value& route, const json::Value&,
                                                        double seconds, const std::optional<ListenerController>& c) override {
    controller = c;
    // to_string prints a double with six decimals, hence 5.000000 in the expected events.
    events.push_back("checked " + std::to_string(route.get("port")->as_u64()) + " " + std::to_string(seconds));
    if (check_error) return std::unexpected(*check_error);
    return answer;
  }
};

// Already holds a secret, so the tests can tell whether it is replaced in place, and names the
// proxy n1 on its only listener.
const char* kConfig = R"({"secret": "old", "listeners": [{"name": "l", "port": 7000, "proxy": "n1"}], "mode": "rule"})";

TEST(CheckViaListener, WithoutAControllerTheConfigurationPassesUnchanged) {
  Recorder checks;
  auto result = check_via_listener(checks, json::Value(), parse(kConfig), 7000, json::Value(), false);
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, checks.answer);
  EXPECT_EQ(checks.config, parse(kConfig));
  EXPECT_FALSE(checks.controller);
  EXPECT_EQ(checks.events, (std::vector<std::string>{"started", "checked 7000 5.000000", "released"}));
}

TEST(CheckViaListener, TheCheckFailureIsTheResultAndTheCoreStillEnds) {
  Recorder checks;
  checks.check_error = AppError::refused("'10.0.0' does not appear to be an IPv4 or IPv6 address");
  auto result = check_via_listener(checks, json::Value(), parse(kConfig), 7000, json::Value("10.0.0"), false);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), *checks.check_error);
  EXPECT_EQ(checks.events, (std::vector<std::string>{"started", "checked 7000 5.000000", "released"}));
}

// The check here succeeds as a call: the default answer is a value whose verdict is 失败, not an
// error. The controller must reach both sides alike, with the same port and secret in the
// configuration and in the endpoint.
TEST(CheckViaListener, AControllerOfItsOwnAndTheCoreEndsAfterAFailedCheck) {
  Recorder checks;
  auto result = check_via_listener(checks, json::Value(), parse(kConfig), 7000, json::Value(), true);
  ASSERT_TRUE(result);
  const json::Object& given = checks.config.as_object();
  ASSERT_TRUE(checks.controller);
  auto port = std::get<std::uint16_t>(checks.controller->endpoint.target);
  EXPECT_NE(port, 7000);
  EXPECT_EQ(checks.controller->proxy, "n1");
  EXPECT_EQ(checks.controller->endpoint.secret.size(), 43u);
  // The existing key keeps its place, the new ones follow.
  std::vector<std::string> keys;
  for (const auto& m : given) keys.push_back(m.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"secret", "listeners", "mode", "external-controller", "unified-delay"}));
  EXPECT_EQ(*given.find("secret"), json::Value(checks.controller->endpoint.secret));
  EXPECT_EQ(*given.find("external-controller"), json::Value("127.0.0.1:" + std::to_string(port)));
  EXPECT_EQ(*given.find("unified-delay"), json::Value(true));
  EXPECT_EQ(checks.events.back(), "released");

  // A listener without a proxy text, and a port the system would hand out anyway.
  auto own = controller_port_avoiding(0);
  ASSERT_TRUE(own);
  auto other = controller_port_avoiding(*own);
  ASSERT_TRUE(other);
  EXPECT_NE(*other, *own);
  // The proxy is the number 5, not a text, so the controller's proxy name must come out empty.
  check_via_listener(checks, json::Value(), parse(R"({"listeners": [{"proxy": 5}]})"), 7000, json::Value(), true);
  EXPECT_EQ(checks.controller->proxy, "");

  // The controller is prepared before the start is refused; the start's own error must come back,
  // with no check and no release recorded.
  checks.start_error = AppError::refused("临时测试内核未能启动，请检查内核或本机端口。");
  checks.events.clear();
  EXPECT_EQ(check_via_listener(checks, json::Value(), parse(kConfig), 7000, json::Value(), true),
            std::unexpected(*checks.start_error));
  EXPECT_TRUE(checks.events.empty());
}

// With no descriptor left, no port can be had: an I/O error carrying the system's error.
TEST(ControllerPortAvoiding, NoSocketGivesTheSystemsError) {
  // Runs in a child process, so the test process keeps its own descriptors. The outcome comes back
  // as text, and an unexpected success would read "a port". EMFILE is the system's error for a
  // process that has used up its descriptors.
  std::string got = sys::testing::in_child_without_descriptors([] {
    auto port = controller_port_avoiding(0);
    return port ? std::string("a port") : std::string(settings::error_code(port.error())) + ": " + port.error().message;
  });
  EXPECT_EQ(got, "io_error: " + sys::IoError::os(EMFILE).text());
}

}  // namespace
}  // namespace tarvel::core
