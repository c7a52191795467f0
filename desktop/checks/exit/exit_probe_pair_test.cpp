/*
 * Drives the probe pair with a fake environment that returns fixed answers and records the
 * addresses it is asked to locate. The two fake probes wait for each other, so a run that took
 * them in turn would fail the test. The tests cover a fault inside a probe, threads that cannot be
 * started, and the forms the merged answer can take.
 */
#include "desktop/checks/exit/exit_probe_pair.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "common/json/compact.h"
#include "common/json/reader.h"
#include "common/sync/thread_refusal_test_support.h"
#include "common/sys/outside_endpoints.h"

namespace tarvel::checks {
namespace {

json::Value parsed(std::string_view text) { return *json::parse_json_text(text); }
// Comparing the compact text instead of the value lets the tests check the order of the members as
// well.
std::string dump(const json::Value& value) { return json::compact_json(value, {}); }

// Fixed answers; the location of every address asked is recorded.
class PairEnv : public NetworkCheckEnv {
 public:
  json::Value echo;
  json::Value trace;
  json::Value location = json::Object{};
  std::vector<std::string> located;
  // Atomic because both probe threads count themselves in and read it while waiting.
  std::atomic<int> waiting{0};

  bool echo_faults = false;

  json::Value direct_public_ip(const std::optional<ProxyEndpoint>& proxy) override {
    EXPECT_EQ(proxy->port, 3128);
    meet();
    if (echo_faults) throw std::runtime_error("echo fault");
    return echo;
  }
  json::Value cdn_trace(const std::string& host, const std::optional<ProxyEndpoint>& proxy,
                        const TraceInspector* inspector) override {
    EXPECT_EQ(host, sys::check_host("cdn_trace"));
    EXPECT_EQ(proxy->port, 3128);
    EXPECT_EQ(inspector, nullptr);
    meet();
    return trace;
  }
  json::Value ip_location(const std::optional<ProxyEndpoint>& proxy, const std::string& address) override {
    EXPECT_EQ(proxy->port, 3128);
    // Needs no lock: the location is asked for on the caller's thread after both probes have
    // ended.
    located.push_back(address);
    return location;
  }

 private:
  // Both probes wait for each other, so they must run side by side.
  void meet() {
    ++waiting;
    // The limit makes probes run one after the other fail the check below after five seconds
    // instead of hanging the test.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (waiting.load() < 2 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    // The count only goes up, so an environment serves a single run; a second run would find it
    // already at 2 or more.
    EXPECT_EQ(waiting.load(), 2);
  }
};

// A probe thread's fault reaches the caller once both threads have ended, instead of ending
// the process; nothing is located.
TEST(ExitProbePair, AFaultingProbeLeavesTheCallerWithoutAnAnswer) {
  PairEnv env;
  // The fault is thrown after meet, so both probes are known to be running when it happens.
  env.echo_faults = true;
  // The trace alone would be enough for an answer, so the exception shows that a fault is not
  // treated like a failed echo.
  env.trace = parsed(R"({"ok":true,"ip":"1.2.3.4"})");
  EXPECT_THROW((void)run_exit_probe_pair(env, ProxyEndpoint{"127.0.0.1", 3128}), std::runtime_error);
  EXPECT_EQ(env.waiting.load(), 2);
  EXPECT_TRUE(env.located.empty());
}

#if !defined(_WIN32) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// Probe threads the system will not start leave the caller without an answer and with the
// system's reason.
TEST(ExitProbePair, ARefusedProbeThreadGivesTheSystemsReason) {
  PairEnv env;
  // The refusal is set up in a child, and the outcome comes back as a string. The exception is
  // therefore turned into its text there, and "answered" marks a run that wrongly got through.
  std::string got = sync::testing::in_child_refusing_threads([&]() -> std::string {
    try {
      (void)run_exit_probe_pair(env, ProxyEndpoint{"127.0.0.1", 3128});
    } catch (const std::runtime_error& error) {
      return error.what();
    }
    return "answered";
  });
  // EAGAIN is the error the system gives when it will not create a thread, and its text must
  // arrive unchanged.
  EXPECT_EQ(got, std::strerror(EAGAIN));
}
#endif

TEST(ExitProbePair, EchoTraceAndFailureForms) {
  std::string host = sys::check_host("cdn_trace");
  // exit is the exact text expected, and located lists the addresses passed to ip_location. The
  // last case sets a location but expects an empty list, which shows that two failed probes locate
  // nothing.
  struct Case {
    const char* name;
    const char* echo;
    const char* trace;
    const char* location;
    std::string exit;
    std::vector<std::string> located;
  } cases[] = {
      {"same address takes the trace's loc", R"({"ok":true,"ip":"203.0.113.5","latency":80,"service":"echo.a"})",
       R"({"ok":true,"status":200,"latency":90,"ip":"203.0.113.5","loc":"JP","colo":"NRT"})",
       R"({"country_code":"JP","location":"Tokyo","operator":"Op"})",
       R"({"ok":true,"ip":"203.0.113.5","latency":80,"service":"echo.a","loc":"JP","country_code":"JP","location":"Tokyo","operator":"Op"})",
       {"203.0.113.5"}},
      {"other address leaves loc out", R"({"ok":true,"ip":"203.0.113.5","latency":80,"service":"echo.a"})",
       R"({"ok":true,"status":200,"latency":90,"ip":"198.51.100.7","loc":"JP"})", "{}",
       R"({"ok":true,"ip":"203.0.113.5","latency":80,"service":"echo.a"})", {"203.0.113.5"}},
      {"failed trace still locates the echo", R"({"ok":true,"ip":"203.0.113.5","latency":80,"service":"echo.a"})",
       R"({"ok":false,"error":"连接失败"})", "{}", R"({"ok":true,"ip":"203.0.113.5","latency":80,"service":"echo.a"})",
       {"203.0.113.5"}},
      {"trace form", R"({"ok":false,"error":"连接超时"})",
       R"({"ok":true,"status":200,"latency":120,"ip":"198.51.100.7","loc":"US"})", R"({"country_code":"US"})",
       R"({"ok":true,"ip":"198.51.100.7","loc":"US","latency":120,"service":")" + host + R"(","country_code":"US"})",
       {"198.51.100.7"}},
      {"trace form without latency or loc", R"({"ok":false,"error":"连接超时"})",
       R"({"ok":true,"status":200,"ip":"198.51.100.7"})", "{}",
       R"({"ok":true,"ip":"198.51.100.7","loc":"","latency":null,"service":")" + host + R"("})", {"198.51.100.7"}},
      {"both failed", R"({"ok":false,"error":"连接超时"})", R"({"ok":false,"error":"连接失败"})",
       R"({"country_code":"US"})", R"({"ok":false,"error":"连接超时"})", {}},
  };
  for (const auto& c : cases) {
    // A fresh environment for each case puts the waiting count back to 0 and empties the list of
    // located addresses.
    PairEnv env;
    env.echo = parsed(c.echo);
    env.trace = parsed(c.trace);
    env.location = parsed(c.location);
    EXPECT_EQ(dump(run_exit_probe_pair(env, ProxyEndpoint{"127.0.0.1", 3128})), c.exit) << c.name;
    EXPECT_EQ(env.located, c.located) << c.name;
  }
}

}  // namespace
}  // namespace tarvel::checks
