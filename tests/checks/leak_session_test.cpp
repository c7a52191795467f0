// The leak checks of tarvel-checks session through a CONNECT proxy (Debian's tinyproxy) in
// front of HTTPS stand-ins of the geo-IP, IP leak, DNS leak test and IPv6 echo services.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "common/json/py_text.h"
#include "common/json/reader.h"
#include "tests/helpers/child_process.h"
#include "tests/helpers/core_process.h"
#include "tests/helpers/scripted_https_server.h"

namespace tarvel::testing {
namespace {

using Clock = std::chrono::steady_clock;

// The parse result is dereferenced without a check, so pass in only text known to be valid JSON,
// as the literals in these tests are.
json::Value parsed(std::string_view text) { return *json::parse_json_text(text); }

const std::map<std::string, std::string> kAddresses = {
    {"ip_leak", "127.0.0.2"},   {"geo_a", "127.0.0.3"},     {"geo_b", "127.0.0.4"}, {"dns_leak", "127.0.0.5"},
    {"echo_v6_a", "127.0.0.6"}, {"echo_v6_b", "127.0.0.7"}, {"echo_v6_c", "127.0.0.8"}};

// Returns what lies between the first two spaces: "GET /id HTTP/1.1" gives "/id". A query stays in
// the path, which is why the DNS result replies are filed under a path ending in "?json". Text
// without a space comes back whole, since npos + 1 is 0.
std::string path_of(const std::string& request) {
  std::string path = request.substr(request.find(' ') + 1);
  return path.substr(0, path.find(' '));
}

class LeakSession : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ca_.ok());
    // Port 0 lets the first server take a free port. The others are then bound to the same number
    // on their own addresses, because the endpoints file carries a single https_port.
    std::uint16_t port = 0;
    for (const auto& [name, ip] : kAddresses) {
      std::string service = name;
      auto server = std::make_unique<ScriptedHttpsServer>(ca_, ip, port, [this, service](const std::string& request) {
        std::string path = path_of(request);
        // The reply is copied out under the lock and called after it. A reply may sleep, and with
        // the lock held the twelve one-second lookups of the last test would run one after another
        // and miss its three-second limit.
        std::function<std::string(const std::string&)> reply;
        {
          std::lock_guard lock(mutex_);
          times_[service].push_back(Clock::now());
          // A reply for the exact path wins over one for the whole service: "/bom" on geo_a is
          // sought as "geo_a /bom" first, then as "geo_a".
          auto found = replies_.find(service + " " + path);
          if (found == replies_.end()) found = replies_.find(service);
          if (found != replies_.end()) reply = found->second;
        }
        return reply ? reply(path) : http_reply(404, "");
      });
      ASSERT_TRUE(server->ok());
      port = server->port();
      servers_[name] = std::move(server);
    }
    write_endpoints(endpoints_, port, ca_.ca_file());
    auto proxy = start_tinyproxy();
    ASSERT_TRUE(proxy) << proxy.error();
    proxy_ = std::move(*proxy);
  }

  // Takes the port and CA file as arguments so that a test can point the tool at another server
  // while the fixture's CA stays the trusted one. Nothing is escaped, so names and paths must hold
  // no quote or backslash. The temporary stream closes the file at the end of the statement,
  // before the tool reads it.
  static void write_endpoints(const std::string& file, std::uint16_t port, const std::string& ca_file) {
    std::string hosts;
    for (const auto& [name, ip] : kAddresses) hosts += fmt::format("{}\"{}\": \"{}\"", hosts.empty() ? "" : ", ", name, ip);
    std::ofstream(file) << fmt::format(
        R"({{"https_port": {}, "tls_ca_file": "{}", "check_hosts": {{{}}}, "check_labels": {{"dns_leak": "LeakTest", "dns_check": "CheckTest"}}}})",
        port, ca_file, hosts);
  }

  // Filing again under the same service and path replaces the earlier reply, which lets a test
  // change an answer between two sessions. The path has to match in full, query included.
  void answer(const std::string& service, std::function<std::string(const std::string& path)> reply, const std::string& path = {}) {
    std::lock_guard lock(mutex_);
    replies_[path.empty() ? service : service + " " + path] = std::move(reply);
  }
  void answer(const std::string& service, std::string raw, const std::string& path = {}) {
    answer(service, [raw](const std::string&) { return raw; }, path);
  }
  // Covers the whole test and not just the last session, so a count taken after a second session
  // includes the requests of the first.
  std::vector<std::string> paths(const std::string& service) {
    std::vector<std::string> out;
    for (const auto& r : servers_.at(service)->requests()) out.push_back(path_of(r));
    return out;
  }
  std::vector<Clock::time_point> times(const std::string& service) {
    std::lock_guard lock(mutex_);
    return times_[service];
  }

  // Starts a new tool process on each call and feeds it one command per line. Answers come back in
  // the same order, so answers[i] belongs to commands[i]; commands such as advance_clock are
  // answered too and take up an index.
  std::vector<json::Value> session(const std::vector<std::string>& commands, const std::string& endpoints = {}) {
    std::string input;
    for (const auto& c : commands) input += c + "\n";
    RunResult run = run_command({"env", "TARVEL_TEST_ENDPOINTS=" + (endpoints.empty() ? endpoints_ : endpoints),
                                 "TARVEL_HOME=" + home_.path(), std::string(TARVEL_TOOLS_DIR) + "/tarvel-checks", "session",
                                 "--manual-clock"},
                                input, std::chrono::seconds(90));
    EXPECT_EQ(run.exit_code, 0) << run.output;
    std::vector<json::Value> answers;
    std::istringstream lines(run.output);
    for (std::string line; std::getline(lines, line);) {
      if (!line.starts_with("{\"ok\"")) continue;
      auto p = json::parse_json_text(line);
      EXPECT_TRUE(p) << line;
      if (p) answers.push_back(*p);
    }
    EXPECT_EQ(answers.size(), commands.size()) << run.output;
    // Keeps answers[i] within bounds when the tool answered too little; a missing answer is then a
    // null value.
    answers.resize(commands.size());
    return answers;
  }
  std::string op(std::string_view name, std::string_view extra = "") const {
    return fmt::format(R"({{"op":"{}","proxy":{}{}}})", name, proxy_.port, extra);
  }

  TestCa ca_;
  TempDir home_;
  TempDir dir_;
  // Built from dir_, so it must stay declared after it: members are initialised in order of
  // declaration.
  std::string endpoints_ = dir_.path() + "/endpoints.json";
  std::map<std::string, std::unique_ptr<ScriptedHttpsServer>> servers_;
  ProxyServer proxy_;
  std::mutex mutex_;
  std::map<std::string, std::function<std::string(const std::string&)>> replies_;
  std::map<std::string, std::vector<Clock::time_point>> times_;
};

TEST_F(LeakSession, JsonBodiesAndTheirFaults) {
  answer("geo_a", http_reply(200, "\xEF\xBB\xBF{}"), "/bom");
  answer("geo_a", "HTTP/1.1 204 No Content\r\n\r\n", "/empty");
  answer("geo_a", http_reply(200, "\xFF"), "/bad");
  // These are the first two bytes of a three-byte character, so the sequence is reported as
  // incomplete, while 0xFF cannot begin a character and is reported as invalid.
  answer("geo_a", http_reply(200, "\xE4\xB8"), "/cut");
  auto get = [&](const char* path) { return op("env_get_json", fmt::format(R"(,"host":"127.0.0.3","path":"{}","timeout":3)", path)); };
  auto answers = session({get("/bom"), get("/empty"), get("/bad"), get("/cut")});
  EXPECT_EQ(answers[0], parsed(R"({"ok":true,"value":{}})"));
  EXPECT_EQ(answers[1], parsed(R"({"ok":false,"code":"Message","error":"127.0.0.3 返回 HTTP 204"})"));
  EXPECT_EQ(answers[2], parsed(R"({"ok":false,"code":"Message","error":"invalid utf-8 sequence of 1 bytes from index 0"})"));
  EXPECT_EQ(answers[3], parsed(R"({"ok":false,"code":"Message","error":"incomplete utf-8 byte sequence from index 0"})"));
  EXPECT_TRUE(servers_.at("geo_a")->requests().at(0).find("\r\nAccept: application/json\r\n") != std::string::npos);
}

TEST_F(LeakSession, DetailsAreCachedForFiveMinutes) {
  // One reply covers several conversions: the number 13335 becomes "AS13335", "us" becomes "US",
  // isp stands in for the empty asn_organization, and the absent region and district come out as
  // empty text.
  answer("geo_a",
         http_reply(200, R"({"ip": "1.2.3.4", "asn": 13335, "asn_organization": "", "isp": "Example", "country_code": "us", "city": "X"})"),
         "/geoip/1.2.3.4");
  auto details = op("ip_details", R"(,"ip":"1.2.3.4")");
  // The two advance_clock answers sit at indexes 2 and 4. The cached entry is 299 s old at index 3
  // and still used, then 300 s old at index 5 and fetched again.
  auto answers = session({details, details, R"({"op":"advance_clock","seconds":299})", details,
                          R"({"op":"advance_clock","seconds":1})", details, op("ip_details", R"(,"ip":"1.2.3.4 ")"),
                          op("ip_details", R"(,"ip":"8.8.8.8")")});
  json::Value expected = parsed(
      R"({"ok":true,"value":{"ip": "1.2.3.4", "country": "US", "city": "X", "region": "", "district": "", "asn": "AS13335", "org": "Example"}})");
  EXPECT_EQ(json::py_json_dumps(answers[0], {}), json::py_json_dumps(expected, {}));  // members in this order
  EXPECT_EQ(answers[1], expected);
  EXPECT_EQ(answers[3], expected);
  EXPECT_EQ(answers[5], expected);
  EXPECT_EQ(answers[6], parsed(R"({"ok":false,"code":"Message","error":"'1.2.3.4 ' does not appear to be an IPv4 or IPv6 address"})"));
  EXPECT_EQ(answers[7], parsed(R"({"ok":true,"value":{"ip":"8.8.8.8"}})"));
  // Asked at first, not again within 300 s, again once they are over; 8.8.8.8 at both sources.
  EXPECT_EQ(paths("geo_a"), (std::vector<std::string>{"/geoip/1.2.3.4", "/geoip/1.2.3.4", "/geoip/8.8.8.8"}));
  EXPECT_EQ(paths("ip_leak"), (std::vector<std::string>{"/json/8.8.8.8"}));
}

// A geo-IP answer's values of any JSON type reach the report's place text as the page shows
// them: the code upper-cased in full, lists and objects as escaped JSON text.
TEST_F(LeakSession, PlacesOfListAndObjectValuesAndFullyUpperCasedCodes) {
  answer("geo_a",
         http_reply(200, R"({"ip": "1.2.3.5", "asn": 7, "isp": ["é"], "country_code": "straße", "city": {"name": "東京"}})"),
         "/geoip/1.2.3.5");
  json::Value details = session({op("ip_details", R"(,"ip":"1.2.3.5")")})[0];
  ASSERT_TRUE(details.get("value") != nullptr) << json::py_json_dumps(details, {});
  // One letter turns into two here, so a mapping that keeps the length of the text would fail.
  EXPECT_EQ(*details.get("value")->get("country"), json::Value("STRASSE"));
  auto answers = session({fmt::format(R"({{"op":"format_ip_location","description":{}}})",
                                      json::py_json_dumps(*details.get("value"), {}))});
  EXPECT_EQ(answers[0], json::Value(json::Object{{"ok", true}, {"value", R"(STRASSE · {"name": "\u6771\u4eac"} · ["\u00e9"])"}}));
}

TEST_F(LeakSession, DnsLeakTestIdsAndResults) {
  answer("dns_leak", http_reply(200, "abc123def\r\n"), "/id");
  // Only the third entry counts: the type must be "dns" in lower case, so "ip" and "DNS" are
  // passed over. Its asn text is split at the space into "AS15169" and "Google".
  answer("dns_leak",
         http_reply(200, R"([{"type": "ip", "ip": "1.1.1.1"}, {"type": "DNS", "ip": "1.0.0.1"},
                             {"type": "dns", "ip": "8.8.8.8", "country": "us", "asn": "AS15169 Google"}])"),
         "/dnsleak/test/abc123def?json");
  auto answers = session({op("start_dns_leak_test"), op("fetch_dns_leak_results", R"(,"id":"abc123def")"),
                          op("fetch_dns_leak_results", R"(,"id":"abc123def\n")")});
  json::Array hosts;
  for (int k = 1; k <= 10; ++k) hosts.push_back(json::Value(fmt::format("t{}.abc123def.127.0.0.5", k)));
  EXPECT_EQ(answers[0], json::Value(json::Object{{"ok", true}, {"value", json::Object{{"id", "abc123def"}, {"hosts", hosts}}}}));
  EXPECT_EQ(answers[1], parsed(R"({"ok":true,"value":[{"ip": "8.8.8.8", "country": "US", "asn": "AS15169", "org": "Google"}]})"));
  EXPECT_EQ(answers[2], parsed(R"({"ok":false,"code":"Message","error":"DNS 检测编号无效。"})"));
  EXPECT_EQ(paths("dns_leak").size(), 2u);  // the bad id sent nothing

  answer("dns_leak", http_reply(200, "ABCDEF"), "/id");
  answers = session({op("start_dns_leak_test")});
  EXPECT_EQ(answers[0], parsed(R"({"ok":false,"code":"Message","error":"DNS 检测服务未返回有效编号。"})"));
}

TEST_F(LeakSession, DnsResultsAreRetriedWithPausesAndNotPastABadCertificate) {
  int asked = 0;
  // Two empty lists count as not ready and are asked for again; the third reply names a resolver
  // and ends the retries.
  answer("dns_leak",
         [&asked](const std::string&) {
           return ++asked < 3 ? http_reply(200, "[]") : http_reply(200, R"([{"type": "dns", "ip": "9.9.9.9"}])");
         },
         "/dnsleak/test/abc123def?json");
  auto answers = session({op("fetch_dns_leak_results_with_retry", R"(,"id":"abc123def","one_attempt":false)")});
  EXPECT_EQ(answers[0], parsed(R"({"ok":true,"value":[{"ip": "9.9.9.9", "country": "", "asn": "", "org": ""}]})"));
  auto at = times("dns_leak");
  ASSERT_EQ(at.size(), 3u);
  // The second gap is at least 1450 ms and both together stay under 2900 ms, so the first must be
  // under 1450 ms. The limits thus prove two pauses, the second longer than the first.
  EXPECT_GE(at[1] - at[0], std::chrono::milliseconds(450));
  EXPECT_GE(at[2] - at[1], std::chrono::milliseconds(1450));
  EXPECT_GE(at[2] - at[0], std::chrono::milliseconds(1950));
  EXPECT_LT(at[2] - at[0], std::chrono::milliseconds(2900));

  // A stand-in whose certificate comes from another CA, on the service's address.
  TestCa other;
  ASSERT_TRUE(other.ok());
  ScriptedHttpsServer stranger(other, "127.0.0.5", 0, [](const std::string&) { return http_reply(200, "[]"); });
  ASSERT_TRUE(stranger.ok());
  std::string endpoints = dir_.path() + "/other.json";
  write_endpoints(endpoints, stranger.port(), ca_.ca_file());
  auto started = Clock::now();
  answers = session({op("fetch_dns_leak_results_with_retry", R"(,"id":"abc123def","one_attempt":false)")}, endpoints);
  EXPECT_EQ(answers[0], parsed(R"({"ok":false,"code":"Message","error":"DNS 检测服务证书验证失败"})"));
  EXPECT_LT(Clock::now() - started, std::chrono::milliseconds(450));  // no second attempt after its pause
}

TEST_F(LeakSession, Ipv6EchoAnswersAndTheExitChoice) {
  answer("echo_v6_a", http_reply(200, "2001:0DB8:0000::0001\n"));
  // An IPv4 address is no error for this lookup: it succeeds with empty text.
  answer("echo_v6_b", http_reply(200, "1.2.3.4"));
  auto answers = session({op("lookup_ip_json", R"(,"host":"127.0.0.6")"), op("lookup_ip_json", R"(,"host":"127.0.0.7")")});
  EXPECT_EQ(answers[0], parsed(R"({"ok":true,"value":"2001:db8::1"})"));
  EXPECT_EQ(answers[1], parsed(R"({"ok":true,"value":""})"));
  EXPECT_NE(servers_.at("echo_v6_a")->requests().at(0).find("\r\nAccept: text/plain\r\n"), std::string::npos);

  int asked = 0;
  answer("echo_v6_c", [&asked](const std::string&) {
    return ++asked == 1 ? http_reply(500, "") : http_reply(200, R"({"ip": "2001:db8::33"})");
  });
  answer("echo_v6_a", http_reply(200, "2001:db8::99"));
  answers = session({op("detect_ipv6_exit", R"(,"observation":{"ip":"2001:db8::1","service":"127.0.0.8"})")});
  EXPECT_EQ(answers[0], parsed(R"({"ok":true,"value":"2001:db8::33"})"));
  EXPECT_EQ(paths("echo_v6_c"), (std::vector<std::string>{"/json/", "/json/"}));
  EXPECT_EQ(paths("echo_v6_a").size(), 2u);  // one lookup above, one here
}

// A geo-IP stand-in that describes whatever address it is asked about.
std::string describe(const std::string& path) {
  std::string ip = path.substr(path.rfind('/') + 1);
  return http_reply(200, fmt::format(R"({{"ip": "{}", "asn": 64500, "isp": "Net", "country_code": "de"}})", ip));
}

TEST_F(LeakSession, ProbeRunLooksUpOnlyPublicCandidatesAndNamesItsDnsSources) {
  answer("geo_a", describe);
  answer("dns_leak", http_reply(200, R"([{"type": "dns", "ip": "8.8.4.4", "country": "US", "asn": "AS15169 Google"}])"),
         "/dnsleak/test/abc123def?json");
  std::string report =
      R"({"webrtc":{"complete":true,"candidates":[{"address":"abcd.local"},{"address":"192.168.1.5"},{"address":"100.64.1.2"},)"
      R"({"address":"8.8.8.8"},{"address":"fe80::1"}]},"dns_ips":["9.9.9.9"]})";
  auto answers = session({op("run_leak_probes", fmt::format(R"(,"expected":"","report":{},"dns_id":"abc123def","inputs":{{}})", report))});
  ASSERT_EQ(*answers[0].get("ok"), json::Value(true)) << answers[0].get("error")->as_string();
  auto looked_up = paths("geo_a");
  // Sorted first, because lookups that run side by side arrive in no fixed order.
  std::sort(looked_up.begin(), looked_up.end());
  EXPECT_EQ(looked_up, (std::vector<std::string>{"/geoip/100.64.1.2", "/geoip/8.8.8.8", "/geoip/9.9.9.9"}));
  EXPECT_EQ(paths("dns_leak").size(), 1u);  // the page's own resolvers allow one attempt only
  // Refers into answers, so it must not be used once answers is assigned again further down.
  const json::Value& dns = answers[0].get("value")->get("sections")->as_array()[3];
  EXPECT_TRUE(dns.get("summary")->as_string().ends_with(" 本轮来源为 LeakTest、IPLeak。")) << dns.get("summary")->as_string();
  ASSERT_EQ(dns.get("rows")->as_array().size(), 2u);  // the service's resolver, then the page's own
  EXPECT_EQ(*dns.get("rows")->as_array()[1].get("ip"), json::Value("9.9.9.9"));

  answer("dns_leak", http_reply(200, "[]"), "/dnsleak/test/abc123def?json");
  answers = session({op("run_leak_probes", fmt::format(R"(,"expected":"","report":{},"dns_id":"abc123def","inputs":{{}})", report))});
  EXPECT_EQ(paths("dns_leak").size(), 2u);  // an empty answer is not retried either
  const json::Value& only_page = answers[0].get("value")->get("sections")->as_array()[3];
  EXPECT_TRUE(only_page.get("summary")->as_string().ends_with(" 本轮来源为 IPLeak。")) << only_page.get("summary")->as_string();
}

TEST_F(LeakSession, ProbeRunLooksUpItsCandidatesAtOnce) {
  answer("geo_a", [](const std::string& path) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    return describe(path);
  });
  json::Array ips;
  for (int i = 1; i <= 14; ++i) ips.push_back(json::Value(json::Object{{"service", "s"}, {"ip", fmt::format("203.0.113.{}", i)}}));
  std::string report = json::py_json_dumps(json::Value(json::Object{{"ips", ips}}), {});
  auto started = Clock::now();
  auto answers = session({op("run_leak_probes", fmt::format(R"(,"expected":"","report":{},"dns_id":"","inputs":{{}})", report))});
  auto took = Clock::now() - started;
  ASSERT_EQ(*answers[0].get("ok"), json::Value(true)) << answers[0].get("error")->as_string();
  // One after another, twelve lookups of a second each would need twelve seconds. The limit, which
  // also covers starting the tool, leaves time for two rounds at most.
  EXPECT_LT(took, std::chrono::seconds(3));
  EXPECT_EQ(paths("geo_a").size(), 12u);  // the first 12 only
  const json::Value& ip = answers[0].get("value")->get("sections")->as_array()[0];
  EXPECT_EQ(ip.get("rows")->as_array().size(), 14u);
  EXPECT_EQ(*ip.get("rows")->as_array()[0].get("where"), json::Value("德国 · Net"));
  EXPECT_EQ(*ip.get("rows")->as_array()[13].get("where"), json::Value("未知网络"));  // never looked up
}

}  // namespace
}  // namespace tarvel::testing
