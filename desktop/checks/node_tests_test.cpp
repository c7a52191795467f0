/*
 * Exercises the node and chain tests against a recording environment, so no core is started,
 * though building a configuration still takes a real loopback port. JSON literals go in through
 * tables, and documents are compared as dumped text, which makes the order of keys part of the
 * comparison. The recording environment is installed for the current thread by a scoped guard that
 * has to be alive during the call under test. The last test covers that installation itself.
 */
#include "desktop/checks/node_tests.h"


#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "common/json/py_text.h"
#include "common/json/reader.h"
#include "desktop/checks/node_test_env.h"
#include "common/sys/limited_child_test_support.h"

namespace tarvel::checks {
namespace {

// Dereferences the parse result unchecked, so the literals given to it must be valid JSON.
json::Value parse(std::string_view text) { return *json::parse_json_text(text); }
std::string dump(const json::Value& value) { return json::py_json_dumps(value, {}); }

// Answers each listener check with `answer` and keeps what it was asked.
class FakeEnv : public NodeTestEnv {
 public:
  bool present = true;
  json::Value answer = parse(R"({"connection": "ok", "detail": "出口与预期一致"})");
  // These three lists grow together, one entry for each run_listen_check call; an empty configs
  // therefore proves that no run was asked for.
  std::vector<json::Value> configs;
  std::vector<std::string> expected;
  std::vector<bool> controllers;

  bool core_present() override { return present; }
  std::expected<json::Value, settings::AppError> run_listen_check(json::Value config, std::uint16_t,
                                                                  const std::string& wanted,
                                                                  bool with_controller) override {
    configs.push_back(std::move(config));
    expected.push_back(wanted);
    controllers.push_back(with_controller);
    return answer;
  }
};

TEST(BuildNodeTestConfig, KeysInOrderWithTheUpstreamFirstAndTheNodeDialledThroughIt) {
  struct Case {
    const char* node;
    const char* upstream;
    const char* proxies;
  } cases[] = {
      {R"({"type": "socks5", "server": "127.0.0.2", "port": 1080})", "null",
       R"([{"type": "socks5", "server": "127.0.0.2", "port": 1080, "name": "test-node"}])"},
      // Bookkeeping and an own chain are left out; an existing name keeps its place.
      {R"({"name": "old", "type": "ss", "_tarvel": {"expected": "1.1.1.1"}, "dialer-proxy": "x"})",
       R"({"type": "socks5", "dialer-proxy": "y", "_tarvel": {}})",
       R"([{"type": "socks5", "name": "test-upstream"}, {"name": "test-node", "type": "ss", "dialer-proxy": "test-upstream"}])"},
      // Empty values are no upstream.
      {R"({"type": "http"})", "{}", R"([{"type": "http", "name": "test-node"}])"},
      {R"({"type": "http"})", R"("")", R"([{"type": "http", "name": "test-node"}])"},
      {R"({"type": "http"})", "0", R"([{"type": "http", "name": "test-node"}])"},
  };
  for (const Case& c : cases) {
    auto built = build_node_test_config([] { return true; }, parse(c.node), parse(c.upstream));
    ASSERT_TRUE(built) << built.error().message;
    auto [config, port] = *built;
    EXPECT_NE(port, 0);
    // The port is picked at run time, so the expected listener is built around the returned one.
    // This also proves that the pair's port and the configured port are the same.
    std::string listener = R"([{"name": "node-test", "type": "mixed", "listen": "127.0.0.1", "port": )" +
                           std::to_string(port) + R"(, "udp": false, "proxy": "test-node"}])";
    // The expected proxies are parsed and dumped again so that their spacing matches the real
    // output, while their key order stays as written.
    EXPECT_EQ(dump(config), R"({"mode": "rule", "allow-lan": false, "log-level": "error", "tun": {"enable": false}, )"
                            R"("proxies": )" + dump(parse(c.proxies)) +
                                R"(, "rules": ["MATCH,REJECT"], "listeners": )" + listener + "}")
        << c.node << " " << c.upstream;
  }
}

// Both node and upstream pass the same mapping check. In the last case the node {} is acceptable
// and the text upstream is what fails, so the message names "up". A null node is written as None
// because the message uses py_str.
TEST(BuildNodeTestConfig, Refusals) {
  struct Case {
    bool present;
    const char* node;
    const char* upstream;
    const char* code;
    const char* message;
  } cases[] = {
      {false, "{}", "null", "action_refused", "缺少当前平台的 Mihomo 内核。"},
      {true, "null", "null", "internal_error", "node None is not a mapping"},
      {true, "[1]", "null", "internal_error", "node [1] is not a mapping"},
      {true, "{}", R"("up")", "internal_error", "node up is not a mapping"},
  };
  for (const Case& c : cases) {
    auto built = build_node_test_config([&] { return c.present; }, parse(c.node), parse(c.upstream));
    ASSERT_FALSE(built) << c.node;
    EXPECT_EQ(settings::error_code(built.error()), c.code) << c.node;
    EXPECT_EQ(built.error().message, c.message) << c.node;
  }
}

// No free loopback port is an I/O error carrying the system's error (here: no descriptor
// left in a child process).
TEST(BuildNodeTestConfig, NoPortGivesTheSystemsError) {
  // The descriptors are used up in a child process so that the test runner keeps its own; the
  // outcome comes back as text, which is why code and message are joined into one string.
  std::string got = sys::testing::in_child_without_descriptors([] {
    auto built = build_node_test_config([] { return true; }, parse(R"({"type": "socks5"})"), json::Value());
    return built ? std::string("built") : std::string(settings::error_code(built.error())) + ": " + built.error().message;
  });
  EXPECT_EQ(got, "io_error: " + sys::IoError::os(EMFILE).text());
}

// A failed answer has its detail replaced by the hint, while an "ok" answer keeps its own. The {}
// upstream must be reported as "direct", the same reading of empty values that
// build_node_test_config uses.
TEST(TestNode, FailureHintsFollowTheUpstreamAndTheExpectedTextIsChecked) {
  struct Case {
    const char* upstream;
    const char* answer;
    const char* result;
  } cases[] = {
      {"null", R"({"connection": "failed", "detail": "代理链或探测站点不可达"})",
       R"({"connection": "failed", "detail": "测试失败：检查服务器、端口、账号密码及上游可达性。当前为直接连接；需要前置网络时请选择上游节点。", "via": "direct"})"},
      {R"({"type": "socks5"})", R"({"connection": "failed", "detail": "x"})",
       R"({"connection": "failed", "detail": "测试失败：检查服务器、端口、账号密码及上游可达性。当前通过所选上游测试。", "via": "upstream"})"},
      {"{}", R"({"connection": "ok", "detail": "出口与预期一致"})",
       R"({"connection": "ok", "detail": "出口与预期一致", "via": "direct"})"},
  };
  for (const Case& c : cases) {
    // A fresh environment for each case keeps the recorded lists at one entry, which the vector
    // comparisons below rely on; a second run would fail them.
    auto env = std::make_shared<FakeEnv>();
    env->answer = parse(c.answer);
    ScopedNodeTestEnv installed(env);
    auto result = test_node(parse(R"({"type": "socks5"})"), parse(c.upstream), "203.0.113.9");
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(dump(*result), dump(parse(c.result))) << c.upstream;
    EXPECT_EQ(env->expected, std::vector<std::string>{"203.0.113.9"});
    EXPECT_EQ(env->controllers, std::vector<bool>{false});
  }

  struct Text {
    const char* expected;
    bool accepted;
  } texts[] = {{"", true}, {"::1", true}, {"1.2.3", false}, {"1.2.3.4.5", false}, {"10.0.0", false}};
  // Accepted texts reach the fake and return its default answer. Refused ones must fail before
  // configs is touched, so a mistyped address never costs a core run.
  for (const Text& t : texts) {
    auto env = std::make_shared<FakeEnv>();
    ScopedNodeTestEnv installed(env);
    // An empty object is enough as a node here, since building the configuration only requires a
    // mapping.
    auto result = test_node(parse("{}"), json::Value(), t.expected);
    EXPECT_EQ(result.has_value(), t.accepted) << t.expected;
    if (!result) {
      EXPECT_EQ(result.error().message, std::string("'") + t.expected + "' does not appear to be an IPv4 or IPv6 address");
      EXPECT_TRUE(env->configs.empty());
    }
  }
}

// The refusals share one error code, so the message tells which check fired. The nine alternating
// names break both the size rule and the duplicate rule and must give the size message, which
// fixes the order of those two checks.
TEST(TestChain, InputRefusalsComeBeforeAnyCore) {
  const char* nodes = R"({"a": {"type": "socks5"}, "b": {"type": "http"}})";
  struct Case {
    const char* chain;
    bool present;
    const char* expected;
    const char* message;
  } cases[] = {
      {R"(["a","b","a","b","a","b","a","b","a"])", true, "", "请选择 1 到 8 个链路节点。"},
      {"[]", true, "", "请选择 1 到 8 个链路节点。"},
      {R"("a")", true, "", "请选择 1 到 8 个链路节点。"},
      {R"(["a"])", false, "", "缺少当前平台的 Mihomo 内核。"},
      {R"(["a"])", true, "1.2.3", "'1.2.3' does not appear to be an IPv4 or IPv6 address"},
      {R"(["a", "a"])", true, "", "链路节点重复或已被移除。"},
      {R"(["a", 1])", true, "", "链路节点重复或已被移除。"},
      {R"(["a", "gone"])", true, "", "链路节点重复或已被移除。"},
  };
  for (const Case& c : cases) {
    auto env = std::make_shared<FakeEnv>();
    env->present = c.present;
    ScopedNodeTestEnv installed(env);
    auto result = test_chain(parse(nodes), parse(c.chain), c.expected);
    ASSERT_FALSE(result) << c.chain;
    EXPECT_EQ(result.error().message, c.message) << c.chain;
    EXPECT_EQ(settings::error_code(result.error()), "action_refused") << c.chain;
    // Holds for the name checks too: the whole chain is validated first, so ["a", "gone"] must not
    // run a core for "a".
    EXPECT_TRUE(env->configs.empty()) << c.chain;
  }
}

// In the first table hop 2 has no latency, so hop 3 gets 300 - 120 = 180 counted from 2, and the
// drop to 280 gives 0. In the second, hop 5 is the first usable one and keeps its full 301 from 1.
// In the third, -5 gives 0 but becomes the new base, so the next hop adds 0 - (-5) = 5.
TEST(ChainSegmentLatency, EachSegmentCountsFromTheLastHopWithALatency) {
  struct Case {
    const char* hops;
    const char* result;
  } cases[] = {
      {R"([{"index": 1, "latency": 120}, {"index": 2, "latency": null}, {"index": 3, "latency": 300},
           {"index": 4, "latency": 280}])",
       R"([{"index": 1, "latency": 120, "segment_latency": 120, "segment_from": 1}, {"index": 2, "latency": null},
           {"index": 3, "latency": 300, "segment_latency": 180, "segment_from": 2},
           {"index": 4, "latency": 280, "segment_latency": 0, "segment_from": 4}])"},
      // A float, a missing latency, a value past the signed range and a non-object are skipped.
      {R"([{"index": 1, "latency": 12.5}, {"index": 2}, {"index": 3, "latency": 18446744073709551615}, "x",
           {"index": 5, "latency": 301}, {"index": 6, "latency": 302}])",
       R"([{"index": 1, "latency": 12.5}, {"index": 2}, {"index": 3, "latency": 18446744073709551615}, "x",
           {"index": 5, "latency": 301, "segment_latency": 301, "segment_from": 1},
           {"index": 6, "latency": 302, "segment_latency": 1, "segment_from": 6}])"},
      {R"([{"index": 1, "latency": -5}, {"index": 2, "latency": 0}])",
       R"([{"index": 1, "latency": -5, "segment_latency": 0, "segment_from": 1},
           {"index": 2, "latency": 0, "segment_latency": 5, "segment_from": 2}])"},
  };
  for (const Case& c : cases) {
    json::Value hops = parse(c.hops);
    // Changes the parsed array in place, so the dump of hops shows the result, including that
    // skipped entries come out unchanged.
    chain_segment_latency(hops.as_array());
    EXPECT_EQ(dump(hops), dump(parse(c.result))) << c.hops;
  }
}

// Compares pointers, not behaviour: the same default object must be seen from both threads, and an
// installed one only where its guard lives.
TEST(NodeTestEnvLookup, ThreadsShareTheDefaultAndAnInstalledOneHoldsOnlyOnItsThread) {
  std::shared_ptr<NodeTestEnv> here = node_test_env();
  std::shared_ptr<NodeTestEnv> there;
  // join() ends the thread before there is read, so the capture by reference needs no lock.
  std::thread([&] { there = node_test_env(); }).join();
  EXPECT_EQ(here, there);
  auto own = std::make_shared<FakeEnv>();
  {
    ScopedNodeTestEnv installed(own);
    EXPECT_EQ(node_test_env(), own);
    // Asked while the guard is alive here, the other thread must still get the shared default.
    std::thread([&] { there = node_test_env(); }).join();
    EXPECT_EQ(there, here);
  }
  // Leaving the block destroys the guard, which must bring back the environment that was in place
  // before it.
  EXPECT_EQ(node_test_env(), here);
}

}  // namespace
}  // namespace tarvel::checks
