/*
 * Checks how pick entries, exit targets, fuse targets and the Claude monitor's configuration are
 * read out of a settings document and a core configuration, both given as inline JSON. The cases
 * tie groups and listeners to routes through the number in their names, which counts the routes
 * array from one. The Claude cases first derive the exit targets and pass them on, so they depend
 * on both steps. Malformed items stand next to good ones to show which are skipped and which make
 * the Claude reader fail.
 */
#include "desktop/core/runtime_inputs.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "common/json/reader.h"
#include "desktop/core/route_runtime.h"

namespace tarvel::core {

namespace {

// Dereferences the result unchecked, so the text must be valid JSON.
json::Value parse(std::string_view text) { return *json::parse_json_text(text); }

// Position in this array gives the route its number: R2 is the owner of "tarvel-2-..." names. Its
// exit_only is the number 1, not a boolean, and the fuse test expects that to count as true.
const char* kThreeRoutes = R"({"routes": [
  {"name": "R1", "expected": "9.9.9.9"},
  {"name": "R2", "expected": "9.9.9.9", "exit_only": 1},
  {"name": "R3", "expected": "1.1.1.1"}],
  "system_proxy_route": "R1"})";

// Joins group and owner into one text, so a single comparison covers selection, order and route.
std::vector<std::string> groups_of(const std::vector<PickEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.group + "=" + e.route);
  return out;
}

TEST(RuntimeInputs, NumberedGroupNamesBelongToExistingRoutesOnly) {
  json::Value settings = parse(kThreeRoutes);
  // With three routes N may be 1 to 3. So 0 and 4 are out of range, "-2" has a sign that is not
  // accepted, "x" and a lone "+" hold no digits, and the twenty nines exceed 64 bits and must not
  // wrap round to a valid number.
  json::Value config = parse(R"({"proxy-groups": [
    {"name": "tarvel-0-pick", "proxies": ["a"]}, {"name": "tarvel-4-pick", "proxies": ["a"]},
    {"name": "tarvel--2-pick", "proxies": ["a"]}, {"name": "tarvel-x-pick", "proxies": ["a"]},
    {"name": "tarvel-+-pick", "proxies": ["a"]}, {"name": "tarvel-99999999999999999999-pick", "proxies": ["a"]},
    {"name": "tarvel-+2-pick", "proxies": ["a"]}, {"name": "tarvel-02-pick", "proxies": ["a"]},
    {"name": "tarvel-3-pick", "proxies": ["a"]}, "not a group", {"proxies": ["a"]}]})");
  // "+2" and "02" both read as 2, so two groups share R2. Each keeps its own spelling, because the
  // group name has to match the one in the configuration.
  EXPECT_EQ(groups_of(derive_pick_entries(settings, config)),
            (std::vector<std::string>{"tarvel-+2-pick=R2", "tarvel-02-pick=R2", "tarvel-3-pick=R3"}));
}

TEST(RuntimeInputs, PickMembersAndPaths) {
  json::Value settings = parse(kThreeRoutes);
  // Members that are not strings are dropped. Group 1 has none left and group 3 holds a string
  // where a list belongs, yet both still give an entry with no members.
  json::Value config = parse(R"({"proxy-groups": [
    {"name": "tarvel-1-pick", "proxies": [1, null, {"a": 1}]},
    {"name": "tarvel-2-pick", "proxies": ["n1", 7, "n2"]},
    {"name": "tarvel-3-pick", "proxies": "n1"}]})");
  auto entries = derive_pick_entries(settings, config);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_TRUE(entries[0].members.empty());
  EXPECT_TRUE(entries[0].paths.empty());
  EXPECT_EQ(entries[1].members, (std::vector<std::string>{"n1", "n2"}));
  // These routes define no chain, so a member's path is the member alone. Paths line up with the
  // filtered list: index 1 is n2, not the dropped 7.
  EXPECT_EQ(entries[1].paths, (std::vector<std::vector<std::string>>{{"n1"}, {"n2"}}));
  EXPECT_TRUE(entries[2].members.empty());
}

TEST(RuntimeInputs, PickPathsComeFromTheRouteCombosWhenCountsAgree) {
  // A custom chain with a pooled middle: three candidates; a group of two members falls back.
  json::Value settings = parse(R"({"nodes": {
      "a": {"_tarvel": {"group_id": "g"}}, "b": {"_tarvel": {"group_id": "g"}}, "c": {"_tarvel": {"group_id": "g"}},
      "x": {}, "e": {}},
    "routes": [{"name": "C", "mode": "自定义链路", "chain": ["x", "b", "e"], "pools": ["", "g", ""]}]})");
  // Pool g holds a, b and c, so the middle hop has three choices. Only the group size changes
  // between the two rounds.
  for (std::size_t members : {2u, 3u}) {
    json::Array proxies;
    for (std::size_t i = 0; i < members; ++i) proxies.emplace_back(fmt::format("m{}", i));
    json::Value config(json::Object{{"proxy-groups", json::Value(json::Array{json::Value(json::Object{
                                         {"name", json::Value("tarvel-1-pick")}, {"proxies", json::Value(proxies)}})})}});
    auto entries = derive_pick_entries(settings, config);
    ASSERT_EQ(entries.size(), 1u);
    ASSERT_EQ(entries[0].paths.size(), members);
    // Two members against three candidates cannot be matched up, so m1 stands for itself. With
    // three members the path at index 2 is x, c, e, taken from the route by position.
    if (members == 2) EXPECT_EQ(entries[0].paths[1], std::vector<std::string>{"m1"});
    else EXPECT_EQ(entries[0].paths[2], (std::vector<std::string>{"x", "c", "e"})) << "the route's own candidates";
  }
}

TEST(RuntimeInputs, ExitGuardSwitchFollowsPythonTruth) {
  json::Value config = parse(R"({"listeners": [{"name": "tarvel-1", "port": 7001}]})");
  struct Case {
    // Raw JSON text, so the quoted "false" below is a non-empty string and counts as on.
    const char* member;  // nullptr: absent
    bool on;
  } cases[] = {{nullptr, true}, {"true", true},   {"1", true},     {"\"false\"", true}, {"\"x\"", true},
               {"false", false}, {"0", false},    {"null", false}, {"\"\"", false},     {"0.0", false}};
  // An absent member leaves the guard on, while an explicit null turns it off; 0, 0.0 and the
  // empty string turn it off as well.
  for (const Case& c : cases) {
    std::string text = R"({"routes": [{"name": "R1", "expected": "9.9.9.9"}])";
    if (c.member != nullptr) text += std::string(R"(, "exit_guard_enabled": )") + c.member;
    text += "}";
    ExitTargets got = derive_exit_targets(parse(text), config);
    EXPECT_EQ(got.guard_on, c.on) << text;
    // With the guard off the list must be empty although R1 has an expected address and a
    // listener.
    EXPECT_EQ(got.targets.size(), c.on ? 1u : 0u) << text;
  }
  // A settings document that is an array has no switch to read, so the default holds.
  EXPECT_TRUE(derive_exit_targets(parse("[]"), config).guard_on);
}

TEST(RuntimeInputs, ExitTargetsPortRules) {
  // R3 differs from R1 only by its mode and R4 lacks an expected address. Neither becomes a
  // target, even where the first case gives them the good ports 7003 and 7004.
  json::Value settings = parse(R"({"routes": [
    {"name": "R1", "expected": "9.9.9.9"}, {"name": "R2", "expected": "9.9.9.9"},
    {"name": "R3", "expected": "9.9.9.9", "mode": "前置+VPN"}, {"name": "R4"}, {"name": "R5", "expected": "5.5.5.5"}]})");
  struct Case {
    // A port must be an integer from 1 to 65535: the text "7001", 70000, 7002.0, -1 and 0 all give
    // no target. A bad port costs only its own route, so R2 survives beside R1's text port.
    const char* listeners;
    std::vector<std::string> names;
  } cases[] = {
      {R"([{"name": "tarvel-1", "port": 7001}, {"name": "tarvel-2", "port": 7002}, {"name": "tarvel-3", "port": 7003},
           {"name": "tarvel-4", "port": 7004}, {"name": "tarvel-5", "port": 65535}])",
       {"R1:7001", "R2:7002", "R5:65535"}},
      {R"([{"name": "tarvel-1", "port": "7001"}, {"name": "tarvel-2", "port": 7002}])", {"R2:7002"}},
      {R"([{"name": "tarvel-1", "port": 70000}, {"name": "tarvel-2", "port": 7002.0}, {"name": "tarvel-5", "port": -1}])",
       {}},
      {R"([{"name": "tarvel-1", "port": 0}, {"name": "tarvel-2"}, {"name": "", "port": 1}, {"port": 2}])", {}},
      // A later listener of the same name gives its port.
      {R"([{"name": "tarvel-1", "port": 7001}, {"name": "tarvel-1", "port": 7101}])", {"R1:7101"}},
      {R"({"name": "tarvel-1", "port": 7001})", {}},
  };
  for (const Case& c : cases) {
    json::Value config(json::Object{{"listeners", parse(c.listeners)}});
    std::vector<std::string> names;
    for (const auto& t : derive_exit_targets(settings, config).targets) names.push_back(t.name + ":" + std::to_string(t.port));
    EXPECT_EQ(names, c.names) << c.listeners;
  }
}

// Settings and configuration for three watched routes with R2 as the system proxy route. Tests may
// change both documents before calling derive, which reads them afresh each time.
struct ClaudeFixture {
  json::Value settings;
  json::Value config;
  ControllerEndpoint endpoint{"s", std::uint16_t{9090}};
  // Never started here; the tests need only its address, since configurations compare the monitor
  // by identity.
  std::shared_ptr<ExitMonitorState> monitor = std::make_shared<ExitMonitorState>();

  // The extra settings are spliced in before the closing brace, so they must begin with a comma. A
  // listeners text replaces the whole default list.
  ClaudeFixture(std::string_view extra_settings = "", std::string_view listeners = "")
      : settings(parse(std::string(R"({"routes": [{"name": "R1", "expected": "9.9.9.9"},
            {"name": "R2", "expected": "9.9.9.9"}, {"name": "R3", "expected": "9.9.9.9"}],
            "system_proxy_route": "R2")") + std::string(extra_settings) + "}")),
        config(parse(std::string(R"({"listeners": )") +
                     std::string(listeners.empty() ? R"([{"name": "tarvel-1", "port": 7001},
            {"name": "tarvel-2", "port": 7002}, {"name": "tarvel-3", "port": 7003}, {"name": "tarvel-smart", "port": 7100},
            {"name": "tarvel-3-x", "port": 7101}, {"name": "", "port": "bad"}, {"port": "bad"}])"
                                                  : listeners) +
                     "}")) {}

  std::expected<std::optional<ClaudeMonitorConfig>, AppError> derive(std::optional<ControllerEndpoint> ep) {
    // The targets come from the same documents, because the system proxy route has to be among
    // them for a configuration to result.
    auto targets = derive_exit_targets(settings, config).targets;
    return derive_claude_monitor_config(settings, config, ep, monitor, targets);
  }
  std::expected<std::optional<ClaudeMonitorConfig>, AppError> derive() { return derive(endpoint); }
};

TEST(RuntimeInputs, ClaudeConfigOfTheSystemProxyRoute) {
  // The first value becomes claude.ai: outer spaces, including the ideographic one, and leading
  // dots go, and letters are lowered. "..." leaves nothing and is dropped, as are the keyword
  // rule, the other category and the value 5.
  ClaudeFixture f(R"(, "system_guard_enabled": true, "smart_routing": {"rules": [
      {"category": "claude", "kind": "DOMAIN-SUFFIX", "value": "  ..Claude.AI \u3000"},
      {"category": "claude", "kind": "DOMAIN", "value": "..."},
      {"category": "claude", "kind": "DOMAIN", "value": "Bücher.Example"},
      {"category": "claude", "kind": "DOMAIN-KEYWORD", "value": "claude"},
      {"category": "other", "kind": "DOMAIN", "value": "a.com"},
      {"category": "claude", "kind": "DOMAIN-WILDCARD", "value": 5},
      {"category": "claude", "kind": "DOMAIN-WILDCARD", "value": "*.anthropic.com"}]})");
  f.config.as_object().push_back("tun", parse(R"({"enable": true})"));
  auto got = f.derive();
  ASSERT_TRUE(got.has_value()) << got.error().message;
  ASSERT_TRUE(got->has_value());
  const ClaudeMonitorConfig& c = **got;
  EXPECT_EQ(c.route, "R2");
  EXPECT_EQ(c.outlet, "tarvel-2-exit");
  // The device name depends on the system guard: with it on and tun enabled it is this one, while
  // the next test leaves the guard out and gets TarvelTun.
  EXPECT_EQ(c.device, std::optional<std::string>("TarvelGuardTun"));
  // Only plain numbered names count, without the route's own tarvel-2; tarvel-smart and tarvel-3-x
  // stay out.
  EXPECT_EQ(c.other_listeners, (std::set<std::string>{"tarvel-1", "tarvel-3"}));
  // Seven listeners go in. The two without a usable name are passed over before their "bad" port
  // is looked at, otherwise the call would fail.
  EXPECT_EQ(c.listener_ports.size(), 5u);
  EXPECT_EQ(c.domains, (std::vector<std::pair<std::string, std::string>>{{"DOMAIN-SUFFIX", "claude.ai"},
                                                                         {"DOMAIN", "xn--bcher-kva.example"},
                                                                         {"DOMAIN-WILDCARD", "*.anthropic.com"}}));
  EXPECT_EQ(c.exit_monitor, f.monitor);

  // Equal inputs give an equal configuration; another exit monitor or endpoint does not.
  auto again = f.derive();
  EXPECT_TRUE(**again == c);
  f.monitor = std::make_shared<ExitMonitorState>();
  // Only the pointer differs here, and that is enough to make the configurations unequal.
  EXPECT_FALSE(**f.derive() == c);
}

TEST(RuntimeInputs, ClaudeConfigDeviceAndAbsence) {
  {
    ClaudeFixture f;
    f.config.as_object().push_back("tun", parse(R"({"enable": true})"));
    EXPECT_EQ((*f.derive())->device, std::optional<std::string>("TarvelTun"));
    f.config.as_object().set("tun", parse(R"({"enable": false})"));
    EXPECT_FALSE((*f.derive())->device.has_value());
  }
  ClaudeFixture f;
  EXPECT_FALSE(f.derive(std::nullopt)->has_value()) << "no controller endpoint";
  auto targets = derive_exit_targets(f.settings, f.config).targets;
  // The targets are good in this call, so the missing monitor alone decides.
  EXPECT_FALSE(derive_claude_monitor_config(f.settings, f.config, f.endpoint, nullptr, targets)->has_value());
  EXPECT_FALSE(derive_claude_monitor_config(f.settings, f.config, f.endpoint, f.monitor, {})->has_value())
      << "the system-proxy route is not watched";
  // The fixture already holds system_proxy_route R2, so this relies on the later duplicate member
  // winning. With R2 chosen, a configuration would result.
  ClaudeFixture vpn(R"(, "system_proxy_route": "R1")");
  vpn.settings.as_object().find("routes")->as_array()[0].as_object().push_back("mode", json::Value("前置+VPN"));
  EXPECT_FALSE(vpn.derive()->has_value());
}

TEST(RuntimeInputs, ClaudeConfigErrors) {
  // The route's name must be a text for the index search, which fails before the listener check.
  ClaudeFixture numeric(R"(, "system_proxy_route": 5)", R"([{"name": "tarvel-1", "port": "x"}])");
  // Route 2 and the chosen route are both the number 5 now. The document also holds the text port
  // "x", so the message shows which check runs first: StopIteration, not the KeyError.
  numeric.settings.as_object().find("routes")->as_array()[1].as_object().set("name", json::Value(5));
  numeric.config.as_object().find("listeners")->as_array().emplace_back(
      json::Object{{"name", json::Value("tarvel-2")}, {"port", json::Value(7002)}});
  auto failed = numeric.derive();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().code, settings::ErrorCode::internal_error);
  EXPECT_EQ(failed.error().message, "StopIteration");

  // The bad port sits on tarvel-1 while R2's own listener is good, so the ports of other listeners
  // are checked too. Wrong type and wrong range give the same message as a missing port.
  for (const char* bad : {R"("7001")", "70000", "-1", "1.5"}) {
    ClaudeFixture f("", std::string(R"([{"name": "tarvel-1", "port": )") + bad +
                            R"(}, {"name": "tarvel-2", "port": 7002}])");
    auto got = f.derive();
    ASSERT_FALSE(got.has_value()) << bad;
    EXPECT_EQ(got.error().message, "KeyError: 'port'");
  }
  // A bad port fails even when a later listener of the same name replaces it.
  ClaudeFixture replaced("", R"([{"name": "tarvel-1", "port": 7001}, {"name": "tarvel-2", "port": 7002},)"
                             R"( {"name": "tarvel-3", "port": "x"}, {"name": "tarvel-3", "port": 7003}])");
  auto got = replaced.derive();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message, "KeyError: 'port'");
}

TEST(RuntimeInputs, FuseTargets) {
  json::Value settings = parse(kThreeRoutes);
  // Six groups leave two targets. In group 1 REJECT and 3 are passed over and "other" is not used;
  // groups 3 and 03 have no member besides REJECT, 4 exceeds the three routes, and the last name
  // has another suffix.
  json::Value config = parse(R"({"proxy-groups": [
    {"name": "tarvel-1-guard", "proxies": ["REJECT", 3, "tarvel-1-exit", "other"]},
    {"name": "tarvel-2-guard", "proxies": ["tarvel-2-exit"]},
    {"name": "tarvel-3-guard", "proxies": ["REJECT"]},
    {"name": "tarvel-03-guard", "proxies": []},
    {"name": "tarvel-4-guard", "proxies": ["x"]},
    {"name": "tarvel-1-pick", "proxies": ["x"]}]})");
  auto targets = derive_fuse_targets(settings, config);
  ASSERT_EQ(targets.size(), 2u);
  EXPECT_EQ(targets[0], (FuseTarget{"R1", "tarvel-1-guard", "tarvel-1-exit", false}));
  EXPECT_EQ(targets[1], (FuseTarget{"R2", "tarvel-2-guard", "tarvel-2-exit", true}));
}

}  // namespace
}  // namespace tarvel::core
