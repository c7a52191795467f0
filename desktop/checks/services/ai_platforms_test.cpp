/*
 * Checks the platform probes against a scripted transport that answers by host and can force the
 * order in which threads finish. A replaced exception hook collects the events each probe records,
 * so a test can compare them with the result word. Single probes are called directly with the fake
 * transport; whole runs get it through a scoped override, because they fetch the transport
 * themselves. In the ordered test the progress callback tells the transport that a report went
 * out, and this releases the next host.
 */
#include "desktop/checks/services/ai_platforms.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <thread>

#include "common/sys/outside_endpoints.h"
#include "desktop/settings/exception_events.h"

namespace tarvel::checks {
namespace {

using Answer = std::expected<ProbeResponse, ProbeError>;

// Answers by host from several threads; with `order` set, a host is held until the hosts
// named before it have been reported, so the finishing order is the test's.
class PlatformTransport final : public CheckTransport {
 public:
  std::map<std::string, Answer> answers;
  std::vector<std::string> order;  // finishing order, when set

  std::expected<ProbeResponse, ProbeError> request(const std::optional<ProxyEndpoint>& proxy, const std::string& host,
                                                   const std::string& path, const ProbeRequest& request) override {
    std::unique_lock lock(mutex_);
    // Noted before any waiting, so this list is in order of arrival, not of finishing. Port 0
    // stands for a request without a proxy.
    seen.push_back({host, path, request.method, request.accept, request.max_bytes, request.timeout,
                    request.user_agent.has_value(), proxy ? proxy->port : std::uint16_t{0}});
    if (!order.empty()) {
      // A host's position is the number of reports that must come before it: with the order
      // Antigravity, ChatGPT, Anthropic, the ChatGPT request waits until the count is 1. The wait
      // releases the mutex, so the other threads can enter and reported() can count.
      auto position = std::find(order.begin(), order.end(), host) - order.begin();
      turn_.wait(lock, [&] { return reported_ == position; });
    }
    // A host without a scripted answer is refused, so a forgotten entry shows up as a failed
    // probe.
    return answers.count(host) != 0 ? answers[host]
                                    : Answer(std::unexpected(ProbeError{ProbeError::Kind::ConnectionRefused, "x"}));
  }
  // Called once per progress update. All waiters are woken because the one whose turn has come may
  // be any of them.
  void reported() {
    std::lock_guard lock(mutex_);
    ++reported_;
    turn_.notify_all();
  }
  std::expected<VariationsAnswer, ProbeError> chrome_variations_country(const std::optional<ProxyEndpoint>&) override {
    return std::unexpected(ProbeError::timeout());
  }
  void sleep(double) override {}

  struct Seen {
    std::string host, path, method, accept;
    std::uint64_t max_bytes;
    double timeout;
    bool user_agent;
    std::uint16_t port;
  };
  std::vector<Seen> seen;

 private:
  std::mutex mutex_;
  std::condition_variable turn_;
  long reported_ = 0;
};

std::string chatgpt() { return sys::check_host("chatgpt"); }
std::string anthropic() { return sys::check_host("anthropic"); }
std::string antigravity() { return sys::check_host("antigravity"); }

// The fixed 12 is the elapsed time, which the classification test expects back as the latency.
Answer status(std::uint16_t code) { return ProbeResponse{"", code, 12}; }

// Collects exception events while it lives and puts the previous hook back at the end. The hook
// holds a pointer to this object, so it must stay where it was built. The mutex is needed because
// probe threads may record at the same time.
struct Recorded {
  std::vector<std::pair<std::string, std::string>> events;
  std::mutex mutex;
  settings::ExceptionHook previous;
  Recorded() {
    previous = settings::install_exception_hook([this](std::string_view source, std::string_view reason) {
      std::lock_guard lock(mutex);
      events.emplace_back(source, reason);
    });
  }
  ~Recorded() { settings::install_exception_hook(previous); }
};

const ProxyEndpoint kRoute{"127.0.0.1", 7891};

// The cases sit on both sides of the range's edges, 199 and 200 as well as 399 and 400, and take
// 405 through both of its meanings.
TEST(AiPlatforms, StatusClassification) {
  struct Case {
    std::string name;
    std::uint16_t status;
    std::string result;
    std::string reason;  // the exception event's, empty for none
  } cases[] = {
      {"ChatGPT", 200, "reachable", ""},
      {"ChatGPT", 399, "reachable", ""},
      {"Antigravity", 302, "reachable", ""},
      {"Anthropic API", 405, "reachable", ""},
      {"ChatGPT", 405, "http_response", "http"},
      {"Antigravity", 405, "http_response", "http"},
      {"Anthropic API", 401, "authentication_required", ""},
      {"ChatGPT", 403, "blocked_or_challenged", "blocked_or_challenged"},
      {"ChatGPT", 429, "rate_limited", "rate_limited"},
      {"ChatGPT", 404, "http_response", "http"},
      {"ChatGPT", 503, "http_response", "http"},
      {"ChatGPT", 199, "http_response", "http"},
      {"ChatGPT", 400, "http_response", "http"},
  };
  std::map<std::string, std::string> hosts{{"ChatGPT", chatgpt()}, {"Anthropic API", anthropic()},
                                           {"Antigravity", antigravity()}};
  for (const Case& c : cases) {
    // Built anew for each case, so events of one case cannot count for the next.
    Recorded recorded;
    PlatformTransport transport;
    transport.answers[hosts[c.name]] = status(c.status);
    json::Value target = probe_ai_platforms(transport, kRoute, c.name);
    EXPECT_EQ(target, json::Value(json::Object{{"name", c.name},
                                               {"host", hosts[c.name]},
                                               {"status", c.status},
                                               {"latency", 12},
                                               {"result", c.result}}))
        << c.name << " " << c.status;
    std::vector<std::pair<std::string, std::string>> expected;
    // An empty reason means that no event at all may be recorded, since the whole list is
    // compared.
    if (!c.reason.empty()) expected.emplace_back(hosts[c.name], c.reason);
    EXPECT_EQ(recorded.events, expected) << c.name << " " << c.status;
  }
}

TEST(AiPlatforms, RequestOfOneProbe) {
  PlatformTransport transport;
  transport.answers[anthropic()] = status(401);
  probe_ai_platforms(transport, kRoute, "Anthropic API");
  // Neither call records an event, so no hook is installed: a 401 is a passing result, and the
  // second call has no host to record one for.
  probe_ai_platforms(transport, std::nullopt, "anthropic api");
  ASSERT_EQ(transport.seen.size(), 2u);
  const auto& made = transport.seen[0];
  EXPECT_EQ(made.host, anthropic());
  EXPECT_EQ(made.path, "/v1/messages");
  EXPECT_EQ(made.method, "HEAD");
  EXPECT_EQ(made.accept, "application/json");
  EXPECT_EQ(made.max_bytes, 128000u);
  EXPECT_EQ(made.timeout, 8.0);
  EXPECT_FALSE(made.user_agent);
  EXPECT_EQ(made.port, 7891);
  // Names match exactly; another one gets no host and the root path.
  EXPECT_EQ(transport.seen[1].host, "");
  EXPECT_EQ(transport.seen[1].path, "/");
}

// Every kind must give its own fixed detail text; the error's own message, set below, must not
// show up in the target. The last three kinds share the general text.
TEST(AiPlatforms, FailuresWithoutAnAnswer) {
  struct Case {
    ProbeError::Kind kind;
    std::string result;
    std::string detail;
    std::string reason;
  } cases[] = {
      {ProbeError::Kind::Timeout, "timeout", "连接超时，未收到 HTTP 响应。", "timeout"},
      {ProbeError::Kind::CertificateVerify, "failed", "TLS 证书验证失败。", "connection_failed"},
      {ProbeError::Kind::TlsEof, "failed", "TLS 握手提前关闭，未收到 HTTP 响应。", "connection_failed"},
      {ProbeError::Kind::Tls, "failed", "TLS 连接失败，未收到 HTTP 响应。", "connection_failed"},
      {ProbeError::Kind::ConnectionReset, "failed", "连接中断，未收到 HTTP 响应。", "connection_failed"},
      {ProbeError::Kind::Message, "failed", "未能建立连接或取得 HTTP 响应。", "connection_failed"},
      {ProbeError::Kind::ConnectionRefused, "failed", "未能建立连接或取得 HTTP 响应。", "connection_failed"},
      {ProbeError::Kind::Other, "failed", "未能建立连接或取得 HTTP 响应。", "connection_failed"},
  };
  for (const Case& c : cases) {
    Recorded recorded;
    PlatformTransport transport;
    transport.answers[chatgpt()] = std::unexpected(ProbeError{c.kind, "the error's own text"});
    json::Value target = probe_ai_platforms(transport, kRoute, "ChatGPT");
    std::vector<std::string> keys;
    for (const auto& member : target.as_object()) keys.push_back(member.key);
    // The order of the keys is checked too: here the result comes before the status, while an
    // answered probe has the status first.
    EXPECT_EQ(keys, (std::vector<std::string>{"name", "host", "result", "status", "latency", "detail"}));
    EXPECT_EQ(target.get("result")->as_string(), c.result);
    EXPECT_TRUE(target.get("status")->is_null());
    // The latency of a failure is really measured, so only its type can be checked.
    EXPECT_TRUE(target.get("latency")->is_integer());
    EXPECT_EQ(target.get("detail")->as_string(), c.detail);
    EXPECT_EQ(recorded.events, (std::vector<std::pair<std::string, std::string>>{{chatgpt(), c.reason}}));
  }
}

TEST(AiPlatforms, ThreeProbesReportInFinishingOrderAndReturnInTableOrder) {
  Recorded recorded;
  auto transport = std::make_shared<PlatformTransport>();
  transport->answers = {{chatgpt(), status(200)}, {anthropic(), status(405)}, {antigravity(), status(302)}};
  // Differs from the table order on purpose; otherwise a report built in finishing order would
  // pass as well.
  transport->order = {antigravity(), chatgpt(), anthropic()};
  ScopedCheckTransport scoped(transport);
  std::vector<json::Value> updates;
  // The callback runs while the run's list is locked, so the updates vector needs no lock of its
  // own.
  auto report = probe_platforms(kRoute, "R1", [&](json::Value update) {
    updates.push_back(std::move(update));
    // Comes after the update is stored, because it lets the next host answer.
    transport->reported();
  });
  ASSERT_TRUE(report.has_value());
  std::vector<std::string> names;
  for (const auto& target : report->get("targets")->as_array()) {
    names.push_back(target.get("name")->as_string());
    EXPECT_EQ(target.get("result")->as_string(), "reachable");
  }
  EXPECT_EQ(names, (std::vector<std::string>{"ChatGPT", "Anthropic API", "Antigravity"}));
  EXPECT_EQ(*report->get("passed"), json::Value(true));
  EXPECT_EQ(*report->get("via"), json::Value("R1"));
  EXPECT_TRUE(report->get("checked_at")->is_double());
  ASSERT_EQ(updates.size(), 3u);
  std::vector<std::string> finished{"Antigravity", "ChatGPT", "Anthropic API"};
  for (std::size_t i = 0; i < 3; ++i) {
    const json::Value& platform = *updates[i].get("observation")->get("platform");
    EXPECT_EQ(*platform.get("via"), json::Value("R1"));
    const json::Array& targets = platform.get("targets")->as_array();
    // Each update carries the whole list so far: the second one holds Antigravity and ChatGPT, in
    // that order.
    ASSERT_EQ(targets.size(), i + 1);
    for (std::size_t k = 0; k <= i; ++k) EXPECT_EQ(targets[k].get("name")->as_string(), finished[k]);
  }
  // 200, 302 and the Anthropic API's 405 are all reachable, so nothing may be recorded.
  EXPECT_TRUE(recorded.events.empty());
}

TEST(AiPlatforms, OneFailureFailsThePassWithoutProgress) {
  Recorded recorded;
  auto transport = std::make_shared<PlatformTransport>();
  // ChatGPT's 405 is the only failure here; the 401 passes. No finishing order is set, so the
  // lookups by index below rely on the report's table order.
  transport->answers = {{chatgpt(), status(405)}, {anthropic(), status(401)}, {antigravity(), status(200)}};
  ScopedCheckTransport scoped(transport);
  // A null progress function must be skipped, not called.
  auto report = probe_platforms(kRoute, "R1", nullptr);
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(*report->get("passed"), json::Value(false));
  EXPECT_EQ(report->get("targets")->as_array()[0].get("result")->as_string(), "http_response");
  EXPECT_EQ(report->get("targets")->as_array()[1].get("result")->as_string(), "authentication_required");
  EXPECT_EQ(recorded.events, (std::vector<std::pair<std::string, std::string>>{{chatgpt(), "http"}}));
}

}  // namespace
}  // namespace tarvel::checks
