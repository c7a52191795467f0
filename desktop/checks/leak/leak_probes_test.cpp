/*
 * Tests the leak lookups from the background jobs up to the finished report, without any network.
 * FakeEnv takes the place of the lookup environment and logs the calls; probe() installs it and
 * runs run_leak_probes, after which the tests compare both the report and the log. Two tests go
 * one layer lower and script the transport instead, to reach the default lookups and the details
 * cache. The last test generates AS texts and compares the C++ results with those of a real Python
 * process.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "common/json/py_text.h"
#include "common/json/reader.h"
#include "common/sync/thread_refusal_test_support.h"
#include "common/sys/outside_endpoints.h"
#include "desktop/checks/leak/dns_leak_test.h"
#include "desktop/checks/leak/ip_details.h"
#include "desktop/checks/leak/ipv6_probes.h"
#include "desktop/checks/leak/leak_check_env.h"
#include "desktop/checks/leak/leak_probes.h"
#include "desktop/checks/transport/scripted_transport.h"

namespace tarvel::checks {
namespace {

// A text that does not parse marks the test as failed and yields a null value, so the test goes on
// rather than reading an absent result.
json::Value j(std::string_view text) {
  auto parsed = json::parse_json_text(text);
  EXPECT_TRUE(parsed) << text;
  return parsed ? *parsed : json::Value();
}

using Fetched = std::expected<json::Array, ProbeError>;

// Answers every lookup from its script, writes down every call; used from many threads.
class FakeEnv final : public LeakCheckEnv {
 public:
  std::expected<std::optional<json::Value>, ProbeError> ip_details(const std::optional<ProxyEndpoint>&,
                                                                       const std::optional<std::string>& ip) override {
    std::lock_guard lock(mutex);
    // A lookup without an address has no text of its own; "<own>" lets the log and the failures
    // map name it.
    std::string key = ip.value_or("<own>");
    looked_up.push_back(key);
    // Logged before it fails, so looked_up also counts the calls that end in an error.
    if (auto failing = failures.find(key); failing != failures.end()) return std::unexpected(failing->second);
    if (!ip) return real ? std::optional<json::Value>(*real) : std::nullopt;
    // Every address gets the same country and organisation. A report that shows other details must
    // have them from somewhere else, which the early-lookup test relies on.
    return json::Value(json::Object{{"ip", *ip}, {"country", "DE"}, {"asn", "AS64500"}, {"org", "Net"}});
  }
  std::expected<json::Array, ProbeError> fetch_dns_leak_results(const std::optional<ProxyEndpoint>& proxy,
                                                                const std::string& id) override {
    std::lock_guard lock(mutex);
    ++fetches;
    // With no script the call goes to the default implementation, yet it is already counted in
    // fetches.
    if (fetch_answers.empty()) return LeakCheckEnv::fetch_dns_leak_results(proxy, id);
    Fetched answer = fetch_answers.front();
    // The last answer is never removed and repeats for all later calls, so one scripted time-out
    // stands for three in a row.
    if (fetch_answers.size() > 1) fetch_answers.erase(fetch_answers.begin());
    return answer;
  }
  std::string lookup_ip_json(const std::optional<ProxyEndpoint>&, const std::string& host) override {
    std::lock_guard lock(mutex);
    echoes.push_back(host);
    auto& list = echo_answers[host];
    // Unlike the fetch answers, echo answers are used up one by one; a host without any left
    // answers with empty text.
    if (list.empty()) return {};
    std::string answer = list.front();
    list.erase(list.begin());
    return answer;
  }
  // Only writes the pause down, so the retry tests check the timing without spending it.
  void sleep(double seconds) override {
    std::lock_guard lock(mutex);
    pauses.push_back(seconds);
  }

  // Guards all the fields below, since jobs call in from their own threads. The tests read the
  // fields without it, once the run has returned.
  std::mutex mutex;
  std::optional<json::Value> real;
  std::map<std::string, ProbeError> failures;
  std::vector<Fetched> fetch_answers;
  std::map<std::string, std::vector<std::string>> echo_answers;
  std::vector<std::string> looked_up;
  std::vector<std::string> echoes;
  std::vector<double> pauses;
  int fetches = 0;
};

TEST(BackgroundJob, ValueStaysAndAFaultIsRaisedAtEveryWait) {
  auto job = run_background_job("tarvel-test-job", [] { return std::string("done"); });
  EXPECT_EQ(job.wait(), "done");
  EXPECT_EQ(job.wait(), "done");
  EXPECT_FALSE(job.pending());

  // The thrown text "boom" is not passed on: wait() raises a logic_error with a fixed text, and
  // does so again at the second wait.
  auto faulty = run_background_job("tarvel-test-job", []() -> int { throw std::runtime_error("boom"); });
  for (int i = 0; i < 2; ++i) {
    try {
      faulty.wait();
      ADD_FAILURE() << "no fault raised";
    } catch (const std::logic_error& e) {
      EXPECT_STREQ(e.what(), "background job panicked");
    }
  }
}

#if !defined(_WIN32) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// A job whose thread the system refuses ends at once, and its wait gives the system's reason.
TEST(BackgroundJob, ARefusedThreadGivesTheSystemsReasonAtWait) {
  std::string got = sync::testing::in_child_refusing_threads([] {
    // Started outside the try block: the refusal must not be thrown here but kept until wait(). If
    // wait() returned normally, "answered" would come back and the comparison would fail.
    auto job = run_background_job("tarvel-test-job", [] { return 1; });
    try {
      job.wait();
    } catch (const std::logic_error& e) {
      return std::string(e.what());
    }
    return std::string("answered");
  });
  EXPECT_EQ(got, std::strerror(EAGAIN));
}
#endif

TEST(LeakCheckEnv, InstalledEnvironmentIsThisThreadsOnly) {
  auto mine = std::make_shared<FakeEnv>();
  ScopedLeakCheckEnv installed(mine);
  EXPECT_EQ(leak_check_env(), mine);
  std::shared_ptr<LeakCheckEnv> elsewhere;
  // A new thread starts without the installation and so sees the default environment.
  std::thread([&] { elsewhere = leak_check_env(); }).join();
  EXPECT_NE(elsewhere, mine);
  // A second thread must get the very same default object. Since elsewhere still holds the first
  // one, its address cannot have been reused, and equal pointers mean one shared instance.
  EXPECT_EQ(elsewhere, [] {
    std::shared_ptr<LeakCheckEnv> again;
    std::thread([&] { again = leak_check_env(); }).join();
    return again;
  }());
}

// An environment that replaces only the JSON GET changes nothing the default's own lookups do.
class OnlyGetJson final : public LeakCheckEnv {
 public:
  std::expected<json::Value, ProbeError> env_get_json(const std::optional<ProxyEndpoint>&, const std::string&, const std::string&,
                                                      double) override {
    ++calls;
    // An answer unlike any scripted reply below, so a lookup that wrongly came through here would
    // show in the result as well as in calls.
    return json::Value(json::Object{{"ip", "9.9.9.9"}, {"country", "XX"}, {"asn", "AS9"}});
  }
  int calls = 0;
};

TEST(LeakCheckEnv, DefaultLookupsUseTheirOwnJsonGet) {
  auto transport = std::make_shared<testing::ScriptedTransport>();
  // The country is the single character for the "fi" ligature. Full upper-casing turns it into the
  // two letters "FI", where a character-by-character mapping would leave it unchanged. The bare
  // number 7 becomes "AS7".
  transport->script(sys::check_host("geo_a"), "/geoip/1.2.3.9",
                    {testing::reply(200, R"({"ip": "1.2.3.9", "asn": 7, "country_code": "\uFB01"})")});
  // Country texts are upper-cased in full, a list's JSON text with its escapes too.
  transport->script(sys::check_host("dns_leak"), "/dnsleak/test/abc123?json",
                    {testing::reply(200, R"([{"type": "dns", "ip": "9.9.9.9", "country": "straße", "asn": "AS9 Net"},)"
                                         R"( {"type": "dns", "ip": "9.9.9.8", "country": ["ß"]}])")});
  // The space after the address is inside the JSON string and is what this case is about: the
  // expected answer is empty text.
  transport->script(sys::check_host("echo_v6_c"), "/json/", {testing::reply(200, R"({"ip": "2001:db8::5 "})")});
  ScopedCheckTransport scoped(transport);
  auto replacing = std::make_shared<OnlyGetJson>();
  ScopedLeakCheckEnv installed(replacing);
  // A separate default object beside the installed replacement. Its lookups must reach the
  // scripted transport and not detour through the installed environment's env_get_json.
  LeakCheckEnv defaults;
  auto details = defaults.ip_details(ProxyEndpoint{"127.0.0.1", 60002}, std::string("1.2.3.9"));
  ASSERT_TRUE(details && *details);
  EXPECT_EQ(**details, j(R"({"ip": "1.2.3.9", "country": "FI", "city": "", "region": "", "district": "", "asn": "AS7", "org": ""})"));
  auto records = defaults.fetch_dns_leak_results(std::nullopt, "abc123");
  ASSERT_TRUE(records);
  EXPECT_EQ(json::Value(*records), j(R"([{"ip": "9.9.9.9", "country": "STRASSE", "asn": "AS9", "org": "Net"},)"
                                     R"( {"ip": "9.9.9.8", "country": "[\"\\U00DF\"]", "asn": "", "org": ""}])"));
  EXPECT_EQ(defaults.lookup_ip_json(std::nullopt, sys::check_host("echo_v6_c")), "");  // that path is not trimmed
  EXPECT_EQ(replacing->calls, 0);
  // One request for each of the three lookups, so none was repeated or answered from elsewhere.
  EXPECT_EQ(transport->requests.size(), 3u);
}

// Runs the retry wrapper against scripted answers. A case passes only if the number of fetches,
// the pauses and the final value or error all match.
TEST(DnsLeakRetry, PausesAttemptsAndTexts) {
  const json::Array found = j(R"([{"ip": "9.9.9.9", "country": "", "asn": "", "org": ""}])").as_array();
  struct Case {
    const char* name;
    std::vector<Fetched> answers;  // empty: the default's own fetch (the id is refused before any call)
    const char* id;
    bool one_attempt;
    int fetches;
    // A full run pauses before each attempt, the first time for 0 seconds: 0, 0.5 and 1.5 for
    // three attempts. With one_attempt nothing is recorded.
    std::vector<double> pauses;
    // After retries the error is a message wrapping the last failure: a time-out followed by
    // broken connections reports the broken connection. A single attempt hands back the original
    // error, kind included.
    std::expected<json::Array, ProbeError> result;
  } cases[] = {
      {"empty twice, then found", {json::Array{}, json::Array{}, found}, "abc123", false, 3, {0, 0.5, 1.5}, found},
      {"empty three times", {json::Array{}}, "abc123", false, 3, {0, 0.5, 1.5}, json::Array{}},
      {"certificate at once", {std::unexpected(ProbeError{ProbeError::Kind::CertificateVerify, "x"})}, "abc123", false, 1, {0},
       std::unexpected(ProbeError::message("DNS 检测服务证书验证失败"))},
      {"three time-outs", {std::unexpected(ProbeError::timeout())}, "abc123", false, 3, {0, 0.5, 1.5},
       std::unexpected(ProbeError::message("DNS 检测服务重试后仍未返回结果（链路读取超时）"))},
      {"a broken connection last", {std::unexpected(ProbeError::timeout()), std::unexpected(ProbeError{ProbeError::Kind::TlsEof, ""})},
       "abc123", false, 3, {0, 0.5, 1.5}, std::unexpected(ProbeError::message("DNS 检测服务重试后仍未返回结果（链路连接中断）"))},
      {"an id refused three times", {}, "abc123\n", false, 3, {0, 0.5, 1.5},
       std::unexpected(ProbeError::message("DNS 检测服务重试后仍未返回结果（DNS 检测编号无效。）"))},
      {"one attempt keeps the error as it is", {std::unexpected(ProbeError::timeout())}, "abc123", true, 1, {},
       std::unexpected(ProbeError::timeout())},
  };
  for (const Case& c : cases) {
    auto env = std::make_shared<FakeEnv>();
    env->fetch_answers = c.answers;
    auto result = fetch_dns_leak_results_with_retry(c.id, std::nullopt, env, c.one_attempt);
    EXPECT_EQ(env->fetches, c.fetches) << c.name;
    EXPECT_EQ(env->pauses, c.pauses) << c.name;
    // Compared first, because the two blocks below run only when both sides agree; without this
    // line a value in place of an error would pass unnoticed.
    EXPECT_EQ(result.has_value(), c.result.has_value()) << c.name;
    if (result && c.result) {
      EXPECT_EQ(json::Value(*result), json::Value(*c.result)) << c.name;
    }
    if (!result && !c.result) {
      EXPECT_EQ(result.error(), c.result.error()) << c.name;
    }
  }
}

TEST(Ipv6Exit, OrderPrefetchAndConfirmation) {
  // The entries are asked in the order one, two, one. The second service counts only if it
  // confirms the address the page reported.
  std::string one = sys::check_host("echo_v6_a"), two = sys::check_host("echo_v6_b");
  // Not an object: no known address, so the second service is never believed.
  auto env = std::make_shared<FakeEnv>();
  env->echo_answers[two] = {"2001:db8::2"};
  EXPECT_EQ(detect_ipv6_exit(std::nullopt, json::Value("x"), env), "");
  // The answer of the second service was discarded, as the observation "x" holds no address to
  // confirm, so the first service is asked once more and has nothing to say.
  EXPECT_EQ(env->echoes, (std::vector<std::string>{one, two, one}));

  // The second service confirming the page's own address is believed.
  env = std::make_shared<FakeEnv>();
  env->echo_answers[two] = {"2001:db8::2"};
  EXPECT_EQ(detect_ipv6_exit(std::nullopt, j(R"({"ip": "2001:db8::2"})"), env), "2001:db8::2");

  // A prefetched answer is taken without asking; used up, the third entry asks afresh.
  env = std::make_shared<FakeEnv>();
  auto ready = run_background_job("tarvel-test-job", [] { return std::string("2001:db8::7"); });
  EXPECT_EQ(detect_ipv6_exit(std::nullopt, json::Value("x"), env, ready), "2001:db8::7");
  EXPECT_TRUE(env->echoes.empty());
  env = std::make_shared<FakeEnv>();
  auto empty = run_background_job("tarvel-test-job", [] { return std::string(); });
  EXPECT_EQ(detect_ipv6_exit(std::nullopt, json::Value("x"), env, empty), "");
  // The empty prefetch takes the place of the first question to one. That leaves two, which has no
  // answer, and then the closing question to one.
  EXPECT_EQ(env->echoes, (std::vector<std::string>{two, one}));
}

std::expected<json::Value, ProbeError> probe(const std::shared_ptr<FakeEnv>& env, const std::string& expected, std::string_view report,
                                             const std::string& dns_id, LeakProbeInputs inputs,
                                             std::optional<ProxyEndpoint> proxy = ProxyEndpoint{"127.0.0.1", 7890}) {
  // Must be installed on this thread before the call, as run_leak_probes picks up its environment
  // at the start. The default proxy lets the IPv6 job run; a test that wants none passes
  // std::nullopt.
  ScopedLeakCheckEnv installed(env);
  return run_leak_probes(proxy, expected, j(report), dns_id, std::move(inputs));
}

// The tests address sections by position: 0 for the page's addresses, 1 for IPv6 and 3 for DNS. A
// changed section order in the report breaks them here.
const json::Value& dns_section(const json::Value& report) { return report.get("sections")->as_array().at(3); }

TEST(LeakProbes, CandidatesAreDistinctBoundedAndSkipTheExpectedExit) {
  auto env = std::make_shared<FakeEnv>();
  std::string ips;
  for (int i = 1; i <= 20; ++i) ips += fmt::format(R"({}{{"service": "s", "ip": "203.0.113.{}"}})", i == 1 ? "" : ",", i);
  auto report = probe(env, "203.0.113.1",
                      fmt::format(R"({{"ips": [{}, {{"ip": "203.0.113.2"}}], "dns_ips": ["203.0.113.2", "9.9.9.9"]}})", ips), "", {});
  ASSERT_TRUE(report) << report.error().text;
  // Jobs finish logging in any order, and a repeated lookup must stay visible: a multiset ignores
  // the first and keeps the second.
  std::multiset<std::string> asked(env->looked_up.begin(), env->looked_up.end());
  EXPECT_EQ(asked.size(), 13u);  // 12 candidates and the expected exit's own job
  EXPECT_EQ(asked.count("203.0.113.1"), 1u);
  EXPECT_EQ(asked.count("203.0.113.2"), 1u);
  // .1 is the expected exit and skipped, so the twelve candidates are .2 to .13. That makes .13
  // the last one asked and .14 the first one dropped.
  EXPECT_EQ(asked.count("203.0.113.13"), 1u);
  EXPECT_EQ(asked.count("203.0.113.14"), 0u);
  EXPECT_EQ(asked.count("9.9.9.9"), 0u);
  // The page's resolver beyond the twelve has no details; the looked-up one has.
  const json::Array& rows = dns_section(*report).get("rows")->as_array();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(*rows[0].get("where"), json::Value("德国 · Net"));
  EXPECT_EQ(*rows[1].get("where"), json::Value("未知网络"));
  EXPECT_EQ(*report->get("exit"), j(R"({"ip": "203.0.113.1", "country": "DE", "asn": "AS64500", "org": "Net"})"));
  // Cuts the summary at the source note and puts the expected note back, which proves that the
  // text ends with exactly this note. IPLeak stands alone because no DNS test ran and dnscheck_ips
  // is absent.
  EXPECT_EQ(*dns_section(*report).get("summary"),
            json::Value(fmt::format("{} 本轮来源为 IPLeak。", dns_section(*report).get("summary")->as_string().substr(
                                                                   0, dns_section(*report).get("summary")->as_string().find(" 本轮来源为 ")))));
}

TEST(LeakProbes, DnsEvidenceAndItsErrors) {
  const json::Array cached = j(R"([{"ip": "8.8.8.8", "country": "US", "asn": "AS15169", "org": "Google"}])").as_array();
  struct Case {
    const char* name;
    std::string dns_id;
    std::optional<json::Array> cached;
    std::vector<Fetched> answers;
    // The page report is "{}" and names no resolvers, so the retries are in force: an empty answer
    // or a failure costs 3 fetches, a good first answer 1.
    int fetches;
    const char* summary_start;
  } cases[] = {
      {"no test id", "", std::nullopt, {}, 0, "未能完成 DNS 检测：DNS 检测服务暂不可用"},
      {"cached records spare the fetch", "abc123", cached, {}, 0, "本次检测到 1 个 DNS 服务器"},
      {"an empty cache is fetched", "abc123", json::Array{}, {cached}, 1, "本次检测到 1 个 DNS 服务器"},
      {"time-outs", "abc123", std::nullopt, {std::unexpected(ProbeError::timeout())}, 3,
       "未能完成 DNS 检测：DNS 检测服务重试后仍未返回结果（链路读取超时）"},
      {"a message", "abc123", std::nullopt, {std::unexpected(ProbeError::message("坏了"))}, 3,
       "未能完成 DNS 检测：DNS 检测服务重试后仍未返回结果（坏了）"},
      {"an empty answer replaces the cache", "abc123", json::Array{}, {json::Array{}}, 3, "没有捕获到浏览器的 DNS 查询"},
  };
  for (const Case& c : cases) {
    auto env = std::make_shared<FakeEnv>();
    env->fetch_answers = c.answers;
    LeakProbeInputs inputs;
    inputs.cached_records = c.cached;
    auto report = probe(env, "2.2.2.2", "{}", c.dns_id, std::move(inputs));
    ASSERT_TRUE(report) << c.name;
    EXPECT_EQ(env->fetches, c.fetches) << c.name;
    std::string summary = dns_section(*report).get("summary")->as_string();
    // Only the start is compared, since a case with records has the source note appended to its
    // summary.
    EXPECT_TRUE(summary.starts_with(c.summary_start)) << c.name << ": " << summary;
  }
}

TEST(LeakProbes, FailuresAndTheRouteIpv6Exit) {
  // A failing candidate ends the run; a failing real-network lookup does not.
  auto env = std::make_shared<FakeEnv>();
  // One of the two candidates succeeds, and the run must still fail with the other's error
  // unchanged. The expected exit is empty, so no exit job can interfere.
  env->failures.emplace("203.0.113.5", ProbeError::message("bad"));
  auto failed = probe(env, "", R"({"ips": [{"ip": "203.0.113.4"}, {"ip": "203.0.113.5"}]})", "", {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), ProbeError::message("bad"));

  env = std::make_shared<FakeEnv>();
  // Makes the lookup without an address fail, which is the one look_up_real_network starts.
  env->failures.emplace("<own>", ProbeError::timeout());
  LeakProbeInputs real_asked;
  real_asked.look_up_real_network = true;
  auto without_real = probe(env, "", "{}", "", std::move(real_asked));
  ASSERT_TRUE(without_real);
  // The failure shows only as a null "real" in an otherwise complete report.
  EXPECT_TRUE(without_real->get("real")->is_null());

  // Asked for the route's IPv6 exit without a proxy: asked, but nothing to compare with.
  env = std::make_shared<FakeEnv>();
  LeakProbeInputs ipv6;
  ipv6.probe_route_ipv6 = true;
  auto unprobed = probe(env, "", R"({"ipv6": {"ip": "2001:db8::9"}})", "", std::move(ipv6), std::nullopt);
  ASSERT_TRUE(unprobed);
  // The page did report an IPv6 address, but without a proxy no detection job starts, so no echo
  // service is asked. The report gets empty text and shows its "nothing to compare" label.
  EXPECT_TRUE(env->echoes.empty());
  EXPECT_EQ(*unprobed->get("sections")->as_array()[1].get("rows")->as_array()[0].get("label"), json::Value("未取得链路 IPv6 对照"));

  env = std::make_shared<FakeEnv>();
  // The first echo service returns the same address the page reported, so the row is labelled as
  // the route's own IPv6 exit.
  env->echo_answers[sys::check_host("echo_v6_a")] = {"2001:db8::9"};
  LeakProbeInputs probed;
  probed.probe_route_ipv6 = true;
  auto same = probe(env, "2.2.2.2", R"({"ipv6": {"ip": "2001:db8::9"}})", "", std::move(probed));
  ASSERT_TRUE(same);
  EXPECT_EQ(*same->get("sections")->as_array()[1].get("rows")->as_array()[0].get("label"), json::Value("链路 IPv6 出口"));
}

TEST(LeakProbes, EarlyLookupsServeTheExitAndThePrefetchedAddress) {
  auto env = std::make_shared<FakeEnv>();
  // Filled by position, so the order follows the struct: exit details, prefetched IPv6, the
  // details for that address, the DNS test, and no real-network job.
  auto early = std::make_shared<EarlyLookups>(EarlyLookups{
      run_background_job("tarvel-test-job", []() -> DetailsResult { return j(R"({"ip": "2.2.2.2", "country": "US", "asn": "AS2"})"); }),
      run_background_job("tarvel-test-job", [] { return std::string("2001:db8::9"); }),
      run_background_job("tarvel-test-job", []() -> DetailsResult { return j(R"({"ip": "2001:db8::9", "country": "JP", "asn": "AS9"})"); }),
      run_background_job("tarvel-test-job", []() -> std::expected<json::Value, ProbeError> { return json::Value(); }),
      std::nullopt});
  // While this job is pending, a candidate lookup goes to the environment instead, and looked_up
  // would then be empty or not depending on thread timing.
  early->ipv6_prefetch.wait();  // finished before the run looks at it
  LeakProbeInputs inputs;
  inputs.early_lookups = early;
  inputs.probe_route_ipv6 = true;
  // The page address equals the expected exit, so the IPv6 address is the only candidate, and it
  // matches the prefetched one.
  auto report = probe(env, "2.2.2.2", R"({"ips": [{"ip": "2.2.2.2"}], "ipv6": {"ip": "2001:db8::9"}})", "", std::move(inputs));
  ASSERT_TRUE(report);
  EXPECT_TRUE(env->looked_up.empty());  // every detail came from the early jobs
  EXPECT_TRUE(env->echoes.empty());     // so did the route's IPv6 exit
  // JP comes from the prefetched details; FakeEnv would have answered DE.
  EXPECT_EQ(*report->get("sections")->as_array()[1].get("rows")->as_array()[0].get("where"), json::Value("日本"));
  EXPECT_EQ(*report->get("sections")->as_array()[0].get("verdict"), json::Value("ok"));
}

TEST(IpDetailsCache, KeepsTheMostRecentlyUsed128) {
  double now = 5000;
  // The clock refers to the local variable now, so moving now ages the entries without waiting. It
  // has to be replaced before this test returns.
  set_ip_details_clock([&now] { return now; });
  auto transport = std::make_shared<testing::ScriptedTransport>();
  std::string geo_a = sys::check_host("geo_a");
  auto ip_of = [](int i) { return fmt::format("198.18.{}.{}", i / 250, i % 250 + 1); };
  for (int i = 0; i < 130; ++i) {
    transport->script(geo_a, "/geoip/" + ip_of(i),
                      {testing::reply(200, fmt::format(R"({{"ip": "{}", "asn": 1, "country_code": "de"}})", ip_of(i)))});
  }
  ScopedCheckTransport installed(transport);
  std::optional<ProxyEndpoint> proxy = ProxyEndpoint{"127.0.0.1", 60001};
  // True when the call sent a request, so false means that the cache answered. Each call also
  // counts as a use and changes which entry goes next.
  auto asked = [&](int i) {
    std::size_t before = transport->requests.size();
    auto got = cached_ip_details(proxy, ip_of(i));
    EXPECT_TRUE(got && *got) << ip_of(i);
    return transport->requests.size() > before;
  };
  EXPECT_TRUE(asked(0));
  EXPECT_TRUE(asked(1));
  // Brings the cache to exactly 128 entries, 0 to 127, with 0 the oldest until the hit below.
  for (int i = 2; i < 128; ++i) asked(i);
  EXPECT_FALSE(asked(0));  // a hit moves it to the end
  EXPECT_TRUE(asked(128));  // the 129th entry removes the least recently used one
  EXPECT_FALSE(asked(0));
  // After the hit on 0, entry 1 was the least recently used and made way for 128, so it has to be
  // fetched again.
  EXPECT_TRUE(asked(1));
  // Entry 0 was stored at 5000 and is asked for at 5300: an age of exactly 300 already counts as
  // expired.
  now += 300;
  EXPECT_TRUE(asked(0));  // expired
  // Removes the reference to now before that variable goes out of scope.
  set_ip_details_clock([] { return 0.0; });
}

}  // namespace
}  // namespace tarvel::checks

namespace tarvel::checks {
namespace {

// The AS-number split and the AS text of a value, as Python's re and str() give them.
TEST(AsnTexts, MatchPythonOnGeneratedTexts) {
  // Prefixes, digits, blanks and line breaks in ASCII and beyond it, the places where a
  // hand-written split could differ from Python's \d, \s and dot.
  const std::vector<std::string> pieces = {"AS", "A", "S", "as", "1", "42", "\xD9\xA1", "\xEF\xBC\x90", " ", "\t", "\n", "\r",
                                           "\x1c", "\xC2\x85", "\xC2\xA0", "\xE3\x80\x80", "Google", "电信", "-", "."};
  // The fixed seed yields the same texts on every run, so a failure can be repeated.
  std::mt19937 rng(81);
  // Edge cases that chance may miss. "AS1\nX" must split into "AS1" and "X", since \s* also takes
  // the line break, and "AS١٢ x" into "AS١٢" and "x", since Python's \d accepts digits of other
  // scripts.
  std::vector<std::string> texts = {"", "AS", "AS15169 Google", "AS4134  中国电信", "AS1\nX", "15169", "AS١٢ x"};
  for (int i = 0; i < 400; ++i) {
    std::string t = rng() % 2 ? "AS" : "";
    for (std::size_t n = rng() % 6; n > 0; --n) t += pieces[rng() % pieces.size()];
    texts.push_back(t);
  }
  // Only plain ASCII digits make a number here: 13335 gives "AS13335" and "0012" keeps its zeros
  // as "AS0012". The texts "13335.0", "-5", "True" and " 12" all give an empty result.
  std::vector<json::Value> values = {json::Value(13335), json::Value(-5), json::Value(13335.0), json::Value(true), json::Value(),
                                     json::Value("0012"), json::Value(" 12"), json::Value("\xD9\xA1"), json::Value(json::Array{1})};
  // A folder of this run's own: a second run beside it must not share it.
  std::string pattern = (std::filesystem::temp_directory_path() / "tarvel-asn-texts-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's in place, hence the writable buffer; pattern holds
  // the real folder name only after this call.
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const std::filesystem::path dir = pattern;
  {
    // Lives in its own block so that the file is flushed and closed before Python reads it.
    std::ofstream in(dir / "in", std::ios::binary);
    json::PyJsonOptions options;
    // One JSON array per line. Line breaks within a text are escaped by the JSON writer, so the
    // script's line loop sees each case whole.
    for (const auto& t : texts) in << json::py_json_dumps(json::Value(json::Array{"split", t}), options) << "\n";
    for (const auto& v : values) in << json::py_json_dumps(json::Value(json::Array{"number", v}), options) << "\n";
    std::ofstream(dir / "script.py") << R"py(import json, re, sys
for line in sys.stdin:
    kind, v = json.loads(line)
    if kind == "split":
        m = re.match(r"^(AS\d+)\s*(.*)", v)
        print(json.dumps([m.group(1), m.group(2)] if m else ["", v]))
    else:
        t = v if isinstance(v, str) else json.dumps(v) if isinstance(v, list) else str(v)
        print(json.dumps("AS" + t if re.fullmatch("[0-9]+", t, re.ASCII) else ""))
)py";
  }
  std::string command = fmt::format("{} '{}' < '{}' > '{}'", TARVEL_PYTHON, (dir / "script.py").string(), (dir / "in").string(),
                                    (dir / "out").string());
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::ifstream out(dir / "out");
  std::vector<json::Value> expected;
  for (std::string line; std::getline(out, line);) expected.push_back(*json::parse_json_text(line));
  // The answers are in memory by now, so the folder can go before the comparisons, whatever their
  // outcome.
  std::filesystem::remove_all(dir);
  // Must hold before the loops index into expected: a missing line would shift every later answer
  // to the wrong case.
  ASSERT_EQ(expected.size(), texts.size() + values.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    auto [asn, org] = split_asn_org(texts[i]);
    EXPECT_EQ(json::Value(json::Array{asn, org}), expected[i]) << json::py_json_dumps(json::Value(texts[i]), {});
  }
  for (std::size_t i = 0; i < values.size(); ++i) {
    // The script answers in input order, so the number results start right after the last split
    // result, at texts.size().
    EXPECT_EQ(json::Value(as_number_text(&values[i])), expected[texts.size() + i]) << json::py_json_dumps(values[i], {});
  }
}

}  // namespace
}  // namespace tarvel::checks
