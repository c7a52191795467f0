#include "desktop/checks/trace/route_probe.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "common/json/reader.h"
#include "common/json/compact.h"
#include "common/sync/thread_refusal_test_support.h"
#include "desktop/checks/transport/network_check_env.h"
#include "desktop/settings/exception_events.h"
#include "tarvel/build_values.h"

namespace tarvel::checks {
namespace {

// Dereferences the parse result unchecked, so the text must be valid JSON.
json::Value parsed(std::string_view text) { return *json::parse_json_text(text); }
std::string dump(const json::Value& value) { return json::compact_json(value, {}); }
// An absent member yields a shared static null, so lookups can be nested and a missing member
// fails the comparison instead of crashing.
const json::Value& at(const json::Value& value, std::string_view key) {
  static const json::Value missing;
  const json::Value* member = value.get(key);
  return member != nullptr ? *member : missing;
}

TEST(MergeJsonObjects, KnownNamesKeepTheirPlaceNewOnesAppend) {
  json::Value base = parsed(R"({"a":1,"b":2})");
  EXPECT_EQ(merge_json_objects(base, parsed(R"({"b":3,"c":4})")), parsed(R"({"a":1,"b":3,"c":4})"));
  // The dumped text pins the member order: `b` keeps second place with its new value and `c` is
  // appended.
  EXPECT_EQ(dump(merge_json_objects(base, parsed(R"({"b":3,"c":4})"))), R"({"a":1,"b":3,"c":4})");
  // A base that is not an object counts as empty here, while a null patch changes nothing.
  EXPECT_EQ(merge_json_objects(parsed("[1]"), parsed(R"({"x":true})")), parsed(R"({"x":true})"));
  EXPECT_EQ(merge_json_objects(base, parsed("null")), base);
  EXPECT_EQ(base, parsed(R"({"a":1,"b":2})"));
}

TEST(AcceptRouteDomain, TypedTextsToBareHosts) {
  // With two `@` signs the host starts after the last one, which gives mail.example.com. The
  // refused rows show that a host needs at least two labels, none empty, longer than 63
  // characters, edged by a hyphen or holding an underscore.
  struct Case {
    std::string text;
    std::optional<std::string> host;
  } cases[] = {
      {"  HTTPS://Alpha.TEST:443/x?y  ", "alpha.test"},
      {"user:pw@evil.test@Mail.Example.COM/inbox", "mail.example.com"},
      {"..lead.example.", "lead.example"},
      {"a.example?q=1", "a.example"},
      {"bücher.example", "xn--bcher-kva.example"},
      {"a..b", std::nullopt},
      {"localhost", std::nullopt},
      {"-bad.example", std::nullopt},
      {"bad-.example", std::nullopt},
      {std::string(64, 'x') + ".example", std::nullopt},
      {std::string(63, 'x') + ".example", std::string(63, 'x') + ".example"},
      {"under_score.example", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(accept_route_domain(c.text), c.host) << c.text;
}

TEST(AcceptRouteDomains, RepeatsDropAndTheListStopsAt24) {
  // Repeats are found after cleaning, so A.EXAMPLE counts as a second a.example.
  EXPECT_EQ(accept_route_domains({"a.example", "A.EXAMPLE", "b.example"}),
            (std::vector<std::string>{"a.example", "b.example"}));
  std::vector<std::string> many;
  for (int i = 0; i < 30; ++i) many.push_back(fmt::format("d{}.example", i));
  auto kept = accept_route_domains(many);
  ASSERT_EQ(kept.size(), 24u);
  EXPECT_EQ(kept.front(), "d0.example");
  EXPECT_EQ(kept.back(), "d23.example");
}

TEST(RouteVerdict, InspectorFirstThenAddresses) {
  struct Case {
    const char* answer;
    const char* direct_ip;
    const char* proxy_ip;
    const char* route;
  } cases[] = {
      {R"({"ok":false,"error":"连接失败"})", "1.1.1.1", "2.2.2.2", "failed"},
      {"null", "1.1.1.1", "2.2.2.2", "failed"},
      {R"({"ok":true,"ip":"2.2.2.2","clash":{"node":"DIRECT"}})", "1.1.1.1", "2.2.2.2", "direct"},
      {R"({"ok":true,"ip":"2.2.2.2","clash":{"node":"REJECT"}})", "1.1.1.1", "2.2.2.2", "failed"},
      {R"({"ok":true,"status":404,"clash":{"node":"HK-1"}})", "1.1.1.1", "2.2.2.2", "proxy"},
      {R"({"ok":true,"status":404})", "1.1.1.1", "2.2.2.2", "unknown"},
      {R"({"ok":true,"ip":"1.1.1.1"})", "1.1.1.1", "2.2.2.2", "direct"},
      {R"({"ok":true,"ip":"2.2.2.2"})", "1.1.1.1", "2.2.2.2", "proxy"},
      {R"({"ok":true,"ip":"3.3.3.3"})", "1.1.1.1", "2.2.2.2", "split"},
      {R"({"ok":true,"ip":"3.3.3.3"})", "1.1.1.1", "", "proxy"},
      {R"({"ok":true,"ip":"1.1.1.1"})", "", "2.2.2.2", "split"},
      {R"({"ok":true,"ip":"3.3.3.3","clash":{"node":"direct"}})", "1.1.1.1", "2.2.2.2", "split"},
  };
  for (const auto& c : cases) EXPECT_EQ(route_verdict(parsed(c.answer), c.direct_ip, c.proxy_ip), c.route) << c.answer;
}

// Traces answered by host; records which hosts ran on how many threads at once.
class TraceEnv : public NetworkCheckEnv {
 public:
  std::map<std::string, json::Value> answers;
  std::mutex lock;
  std::vector<std::string> asked;
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  // The number of simultaneous traces a test waits for; at 1 the first trace satisfies it by
  // itself.
  int together = 1;
  std::vector<std::pair<std::uint16_t, std::string>> inspected;

  std::string faulting;  // a host whose probe throws

  json::Value cdn_trace(const std::string& host, const std::optional<ProxyEndpoint>& proxy,
                        const TraceInspector* inspector) override {
    // Throws before the trace is counted, so `running` needs no correction for it.
    if (host == faulting) throw std::runtime_error("probe fault");
    int now = ++running;
    // Raises `most` to `now` unless another worker has stored more. A failed exchange reloads
    // `seen`: with `now` at 3 and a rival storing 4 first, `seen` becomes 4 and the loop ends.
    for (int seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
    }
    // Holds each trace until `together` run at once (or a while has passed), so the
    // highest count seen is the number of workers.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    // Waits on the peak, not on the current count, so once it is reached later traces pass
    // straight through. The deadline turns a shortage of workers into a failed count instead of a
    // hang.
    while (most.load() < together && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Lingering while still counted gives a worker beyond `together` time to start and push the
    // peak higher.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // A host without a canned answer gets a status but no address, which leads to the verdict
    // "unknown" when no inspector is given.
    json::Value answer = answers.contains(host) ? answers.at(host) : parsed(R"({"ok":true,"status":404,"latency":3})");
    if (inspector != nullptr) {
      // The source port is made from the host's length, so a test can predict it: a.example has 9
      // characters and gets 40009.
      auto found = (*inspector)(static_cast<std::uint16_t>(40000 + host.size()), host);
      answer.as_object().set("clash", found ? *found : json::Value());
    }
    {
      // Workers append concurrently, hence the lock; the tests read `asked` only after the probe
      // has returned.
      std::lock_guard guard(lock);
      asked.push_back(host);
      EXPECT_TRUE(proxy.has_value());
    }
    --running;
    return answer;
  }
};

TEST(ProbeRouteForDomain, ItemsInDomainOrderWithVerdictsAndEvents) {
  auto env = std::make_shared<TraceEnv>();
  env->answers["d.example"] = parsed(R"({"ok":true,"status":200,"latency":5,"ip":"1.1.1.1","loc":"US"})");
  env->answers["p.example"] = parsed(R"({"ok":true,"status":200,"latency":5,"ip":"2.2.2.2"})");
  env->answers["s.example"] = parsed(R"({"ok":true,"status":200,"latency":5,"ip":"3.3.3.3"})");
  env->answers["f.example"] = parsed(R"({"ok":false,"error":"代理拒绝连接"})");
  // Five of the six domains are usable, since a..b is dropped, and each must get its own worker at
  // the same time for the peak to reach 5.
  env->together = 5;
  ScopedNetworkCheckEnv scoped(env);
  // Empties the event store so that the events read below come from this probe alone.
  settings::replace_exception_events({});
  auto answer = probe_route_for_domain({"d.example", "p.example", "s.example", "f.example", "u.example", "a..b"},
                                       "1.1.1.1", "2.2.2.2", ProxyEndpoint{"127.0.0.1", 8080}, nullptr);
  ASSERT_TRUE(answer.has_value()) << answer.error().message;
  EXPECT_EQ(at(*answer, "via"), json::Value("127.0.0.1:8080"));
  EXPECT_EQ(at(*answer, "clash"), json::Value(false));
  EXPECT_EQ(answer->as_object()[0].key, "checked_at");
  const auto& results = at(*answer, "results").as_array();
  ASSERT_EQ(results.size(), 5u);
  EXPECT_EQ(dump(results[0]),
            R"({"host":"d.example","route":"direct","ok":true,"status":200,"latency":5,"ip":"1.1.1.1","loc":"US"})");
  EXPECT_EQ(at(results[1], "route"), json::Value("proxy"));
  EXPECT_EQ(at(results[2], "route"), json::Value("split"));
  EXPECT_EQ(dump(results[3]), R"({"host":"f.example","route":"failed","ok":false,"error":"代理拒绝连接"})");
  EXPECT_EQ(at(results[4], "route"), json::Value("unknown"));
  // Without an inspector the items carry no `clash` member at all, not even a null one.
  for (const auto& item : results) EXPECT_EQ(item.get("clash"), nullptr);
  // A multiset ignores order but counts repeats: the failed and the inconclusive host give one
  // event each, the other three none.
  std::multiset<std::string> reasons;
  for (const auto& event : settings::exception_events()) {
    EXPECT_EQ(event.source, "check.route_probe");
    reasons.insert(event.reason);
  }
  EXPECT_EQ(reasons, (std::multiset<std::string>{"connection_failed", "inconclusive"}));
  EXPECT_EQ(env->most.load(), 5);
}

TEST(ProbeRouteForDomain, WorkersNeverPassEight) {
  auto env = std::make_shared<TraceEnv>();
  // Traces are held until eight overlap, so a peak of exactly 8 shows both that the limit is
  // reached and that it is not passed. The 30 domains are first cut to 24.
  env->together = 8;
  ScopedNetworkCheckEnv scoped(env);
  std::vector<std::string> many;
  for (int i = 0; i < 30; ++i) many.push_back(fmt::format("d{}.example", i));
  auto answer = probe_route_for_domain(many, "", "", ProxyEndpoint{"127.0.0.1", 1}, nullptr);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(at(*answer, "results").as_array().size(), 24u);
  EXPECT_EQ(env->asked.size(), 24u);
  EXPECT_EQ(env->most.load(), 8);
}

// A worker's fault ends the operation without an answer, after every worker has ended.
TEST(ProbeRouteForDomain, AFaultingWorkerEndsTheOperationWithoutAnAnswer) {
  auto env = std::make_shared<TraceEnv>();
  env->faulting = "d3.example";
  ScopedNetworkCheckEnv scoped(env);
  std::vector<std::string> many;
  for (int i = 0; i < 12; ++i) many.push_back(fmt::format("d{}.example", i));
  auto answer = probe_route_for_domain(many, "", "", ProxyEndpoint{"127.0.0.1", 1}, nullptr);
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().code, settings::ErrorCode::internal_error);
  EXPECT_EQ(answer.error().message, "probe fault");
  // Zero means that no trace was still in progress when the probe returned, although one of the
  // twelve had thrown.
  EXPECT_EQ(env->running.load(), 0);
}

#if !defined(_WIN32) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// Workers the system will not start end the operation with the system's reason.
TEST(ProbeRouteForDomain, ARefusedWorkerGivesTheSystemsReason) {
  auto env = std::make_shared<TraceEnv>();
  ScopedNetworkCheckEnv scoped(env);
  // Both outcomes are turned into text because the helper hands back a string.
  std::string got = sync::testing::in_child_refusing_threads([] {
    auto answer = probe_route_for_domain({"d.example"}, "", "", ProxyEndpoint{"127.0.0.1", 1}, nullptr);
    return answer ? std::string("answered") : answer.error().message;
  });
  // EAGAIN is the error POSIX gives when a thread cannot be created for lack of resources.
  EXPECT_EQ(got, std::strerror(EAGAIN));
}
#endif

TEST(ProbeRouteForDomain, RefusesWithoutDomainsOrEndpoint) {
  auto env = std::make_shared<TraceEnv>();
  ScopedNetworkCheckEnv scoped(env);
  // An empty list and a list whose entries are all refused must give the same answer.
  for (const auto& list : {std::vector<std::string>{}, std::vector<std::string>{"a..b", "localhost", " "}}) {
    auto refused = probe_route_for_domain(list, "", "", ProxyEndpoint{"127.0.0.1", 1}, nullptr);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code, settings::ErrorCode::action_refused);
    EXPECT_EQ(refused.error().message, std::string("请输入有效的域名，例如 ") + build_values::route_probe_example_domain + "。");
  }
  auto none = probe_route_for_domain({"a.example"}, "", "", std::nullopt, nullptr);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message, kNoUsableProxy);
  // Covers the three refusals above: none of them may start a trace.
  EXPECT_TRUE(env->asked.empty());
}

TEST(ProbeRouteForDomain, InspectorDecidesAndIsAskedWithTheProbedHost) {
  auto env = std::make_shared<TraceEnv>();
  env->answers["a.example"] = parsed(R"({"ok":true,"status":200,"latency":5,"ip":"2.2.2.2"})");
  ScopedNetworkCheckEnv scoped(env);
  auto state = std::make_shared<InspectorState>();
  state->retry_wait = std::chrono::milliseconds(1);
  state->list_connections = []() -> std::expected<json::Array, std::string> {
    // Port 40009 is the one TraceEnv derives from a.example, so this connection matches the trace.
    return parsed(R"([{"metadata":{"sourcePort":"40009","host":"a.example"},"chains":["DIRECT"],"rule":"Match"}])")
        .as_array();
  };
  auto answer = probe_route_for_domain({"A.example"}, "1.1.1.1", "2.2.2.2", ProxyEndpoint{"127.0.0.1", 1}, state);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(at(*answer, "clash"), json::Value(true));
  const auto& item = at(*answer, "results").as_array().at(0);
  EXPECT_EQ(at(item, "route"), json::Value("direct"));
  EXPECT_EQ(at(at(item, "clash"), "node"), json::Value("DIRECT"));
  EXPECT_EQ(at(at(item, "clash"), "path"), json::Value(json::Array{}));
}

}  // namespace
}  // namespace tarvel::checks
