/*
 * Checks the exit lookups and env_get_json against a scripted transport, which gives prepared
 * replies by host and path and records what was asked. Tests therefore check both the result and
 * the number or order of requests, since asking too much is as wrong as a bad answer. Lookups that
 * take a transport get one directly; lookup_ip_location and env_get_json find theirs through
 * ScopedCheckTransport, which must be in place before the call.
 */
#include "desktop/checks/exit/exit_lookups.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "common/json/py_text.h"
#include "common/json/reader.h"
#include "common/sys/outside_endpoints.h"
#include "desktop/checks/leak/leak_check_env.h"
#include "desktop/checks/transport/scripted_transport.h"

namespace tarvel::checks {
namespace {

using testing::reply;
using testing::ScriptedTransport;

// The result is dereferenced unchecked, so the text must be valid JSON.
json::Value parsed(std::string_view text) { return *json::parse_json_text(text); }

// Read when a test runs: the endpoints are read once per process, after a test may have
// pointed them at a file of its own.
std::string trace_host() { return sys::check_host("cdn_trace"); }
std::string geo_a() { return sys::check_host("geo_a"); }
std::string geo_b() { return sys::check_host("geo_b"); }
std::string echo_a() { return sys::check_host("echo_v4_a"); }

TEST(CdnTrace, KeysKeepTheirFirstPlaceAndNothingIsTrimmed) {
  // The body mixes the line ends \n, \r\n and a lone \r. Of its five lines, "no equals" is dropped
  // and the second "key" overwrites the first, which leaves three entries.
  CdnTrace trace = parse_cdn_trace("key=a=b\n ip = 1.2.3.4\r\nloc=JP\rno equals\nkey=c\n");
  ASSERT_EQ(trace.entries.size(), 3u);
  EXPECT_EQ(trace.entries[0], std::make_pair(std::string("key"), std::string("c")));
  EXPECT_EQ(trace.entries[1].first, " ip ");
  // The stored key is " ip " with its spaces, so a search for "ip" finds nothing.
  EXPECT_EQ(trace.find("ip"), nullptr);
  EXPECT_EQ(*trace.find("loc"), "JP");
}

TEST(LookupExitGeo, TraceFirstWithoutPublicCheckThenEchoThenGeo) {
  {
    ScriptedTransport transport;
    // The address is from a range reserved for documentation and is still accepted, since this
    // lookup makes no public-address check. The loc and colo values are one character too long to
    // show the cuts to 2 and 4.
    transport.script(trace_host(), "/cdn-cgi/trace", {reply(200, "ip=203.0.113.9\nloc=JPN\ncolo=NRT1X\n", 12)});
    auto geo = lookup_exit_geo(transport, std::nullopt);
    ASSERT_TRUE(geo);
    EXPECT_EQ(*geo, parsed(R"({"ip":"203.0.113.9","loc":"JP","colo":"NRT1","latency":12})"));
    EXPECT_EQ(transport.requests.size(), 1u);
  }
  {
    ScriptedTransport transport;
    // Each source fails differently: the trace by status, the echo by an unreadable address. The
    // third gives the address as a number, and its lower-case "us" leaves loc empty.
    transport.script(trace_host(), "/cdn-cgi/trace", {reply(500, "")});
    transport.script(echo_a(), "/?format=json", {reply(200, R"({"ip":"bad"})")});
    transport.script(geo_a(), "/geoip", {reply(200, R"({"ip":16909060,"country_code":"us"})", 30)});
    auto geo = lookup_exit_geo(transport, std::nullopt);
    ASSERT_TRUE(geo);
    EXPECT_EQ(*geo, parsed(R"({"ip":"1.2.3.4","loc":"","colo":"","latency":30})"));
    // Index 0 is the trace request, so index 1 is the echo service, the first to use the larger
    // size limit.
    EXPECT_EQ(transport.made.at(1).max_bytes, 128000u);
  }
  {
    ScriptedTransport transport;
    // Nothing is scripted, so every request fails; the count below shows that the trace and both
    // services were tried before giving up.
    auto geo = lookup_exit_geo(transport, std::nullopt);
    ASSERT_FALSE(geo);
    EXPECT_EQ(geo.error(), ProbeError::message("无法取得出口 IP，请确认所选路径可以联网。"));
    EXPECT_EQ(transport.requests.size(), 3u);
  }
}

// One run of lookup_exit_ip: the scripted replies, then the requests expected in order. An empty
// asked list skips the order check, and report is read for the first case only.
struct ExitIpCase {
  const char* name;
  std::vector<std::tuple<std::string, std::string, testing::Answer>> script;
  const char* report;
  std::vector<std::string> asked;
};

TEST(LookupExitIp, FallbacksCrossChecksAndFailureTexts) {
  const std::string a = std::string(geo_a_label());
  const ExitIpCase cases[] = {
      {"trace gives address and country",
       {{trace_host(), "/cdn-cgi/trace", reply(200, "ip=8.8.4.4\nloc=DE\n")}},
       R"({"ip":"8.8.4.4","exit_country":"DE","exit_ip_source":"Cloudflare","exit_country_source":"Cloudflare","errors":{}})",
       {trace_host() + "/cdn-cgi/trace"}},
      {"documentation address refused, geo A asked without an address",
       {{trace_host(), "/cdn-cgi/trace", reply(200, "ip=203.0.113.9\nloc=JP\n")},
        {geo_a(), "/geoip", reply(200, R"({"ip":"8.8.8.8","country_code":"US"})")}},
       "", {trace_host() + "/cdn-cgi/trace", geo_a() + "/geoip"}},
      {"geo A disagrees with the trace, geo B asked for the trace's address",
       {{trace_host(), "/cdn-cgi/trace", reply(200, "ip=8.8.8.8\nloc=USA\n")},
        {geo_a(), "/geoip/8.8.8.8", reply(200, R"({"ip":"1.1.1.1","country_code":"AU"})")},
        {geo_b(), "/8.8.8.8/json", reply(200, R"({"ip":"8.8.8.8","country":"us"})")}},
       "", {trace_host() + "/cdn-cgi/trace", geo_a() + "/geoip/8.8.8.8", geo_b() + "/8.8.8.8/json"}},
      {"every source fails",
       {{trace_host(), "/cdn-cgi/trace", reply(500, "")}, {geo_b(), "/json", reply(404, "")}},
       "", {}},
      {"bad JSON and a missing address",
       {{trace_host(), "/cdn-cgi/trace", testing::Answer(std::unexpected(ProbeError::timeout()))},
        {geo_a(), "/geoip", reply(200, "{\"ip\": ")},
        {geo_b(), "/json", reply(200, R"({"ip":7})")}},
       "", {}},
  };
  // Matched to cases by index, so a new case needs its report at the same position. The reports
  // stand apart because service A's label is a build value that must be formatted in, which is
  // also why literal braces are doubled.
  const std::string expected_reports[] = {
      cases[0].report,
      fmt::format(R"({{"ip":"8.8.8.8","exit_country":"US","exit_ip_source":"{0}","exit_country_source":"{0}","errors":{{}}}})", a),
      fmt::format(R"({{"ip":"8.8.8.8","exit_country":"US","exit_ip_source":"Cloudflare","exit_country_source":"IPinfo","errors":{{}}}})"),
      fmt::format(R"({{"ip":"","exit_country":"","exit_ip_source":"","exit_country_source":"","errors":{{"exit":"Cloudflare：HTTP 500；无法通过该链路连接 {}；IPinfo：HTTP 404"}}}})", a),
      fmt::format(R"({{"ip":"","exit_country":"","exit_ip_source":"","exit_country_source":"","errors":{{"exit":"无法通过该链路连接 Cloudflare；{}：EOF while parsing a value at line 1 column 7；IPinfo：未返回有效公网 IP"}}}})", a),
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    ScriptedTransport transport;
    // A host and path left out of the script fail as a connection error. The "every source fails"
    // case uses this for service A and expects the general connection text.
    for (const auto& [host, path, answer] : cases[i].script) transport.script(host, path, {answer});
    json::Value report = lookup_exit_ip(transport, std::nullopt);
    // Both sides are compared as JSON values; the dump only serves the failure message.
    EXPECT_EQ(report, parsed(expected_reports[i])) << json::py_json_dumps(report, json::PyJsonOptions{});
    if (!cases[i].asked.empty()) {
      EXPECT_EQ(transport.requests, cases[i].asked);
    }
    for (const ProbeRequest& made : transport.made) EXPECT_EQ(made.accept, "application/json");
  }
}

// Three refusals in a row: a three-letter code, the two-letter "EU", and no code at all. The paths
// scripted for both services contain the trace's address, so they are reached only if the address
// survived its refused country.
TEST(LookupExitIp, CountryRefusalKeepsTheAddressAndAsksOn) {
  ScriptedTransport transport;
  transport.script(trace_host(), "/cdn-cgi/trace", {reply(200, "ip=8.8.8.8\nloc=USA\n")});
  transport.script(geo_a(), "/geoip/8.8.8.8", {reply(200, R"({"ip":"8.8.8.8","country_code":"EU"})")});
  transport.script(geo_b(), "/8.8.8.8/json", {reply(200, R"({"ip":"8.8.8.8"})")});
  json::Value report = lookup_exit_ip(transport, std::nullopt);
  EXPECT_EQ(*report.get("ip"), json::Value("8.8.8.8"));
  EXPECT_EQ(*report.get("errors")->get("exit"),
            json::Value(fmt::format("Cloudflare：未返回有效地区码；{}：未返回有效地区码；IPinfo：未返回有效地区码", geo_a_label())));
}

TEST(QueryChromeCountry, RetriesOnceOnlyAfterPassingFaults) {
  using V = std::expected<VariationsAnswer, ProbeError>;
  // asked is the number of calls expected: 2 after a time-out or a refused connection, 1 after a
  // bad status, a TLS fault or a missing country. When both tries fail, result is the second
  // error.
  struct Case {
    std::vector<V> answers;
    int asked;
    std::expected<std::string, ProbeError> result;
  } cases[] = {
      {{std::unexpected(ProbeError::timeout()), VariationsAnswer{200, "jp"}}, 2, "JP"},
      {{std::unexpected(ProbeError{ProbeError::Kind::ConnectionRefused, "x"}), std::unexpected(ProbeError::timeout())},
       2, std::unexpected(ProbeError::timeout())},
      {{VariationsAnswer{403, "US"}}, 1, std::unexpected(ProbeError::message("HTTP 403"))},
      {{std::unexpected(ProbeError{ProbeError::Kind::TlsEof, ""})}, 1, std::unexpected(ProbeError{ProbeError::Kind::TlsEof, ""})},
      {{VariationsAnswer{200, std::nullopt}}, 1, std::unexpected(ProbeError::message("未返回有效地区码"))},
  };
  for (const Case& c : cases) {
    ScriptedTransport transport;
    transport.script_variations(c.answers);
    EXPECT_EQ(query_chrome_country(transport, std::nullopt), c.result);
    EXPECT_EQ(transport.variations_asked, c.asked);
  }
}

TEST(LookupIpLocation, PublicAddressesOnlyThroughAProxy) {
  auto transport = std::make_shared<ScriptedTransport>();
  ScopedCheckTransport scoped(transport);
  // The reply starts with a UTF-8 byte order mark, which must not stop the JSON from being read.
  // Its isp of 0 is falsy, so the operator comes from organization.
  transport->script(geo_a(), "/geoip/8.8.8.8",
                    {reply(200, "\xEF\xBB\xBF" R"({"ip":"8.8.8.8","country_code":"jp","region":"Tokyo","city":"Tokyo","isp":0,"organization":"Org"})")});
  // Answers a question about an IPv6 address with an IPv4 one, so the lookup must return an empty
  // object. The scripted path is the canonical spelling, while the call below writes the address
  // with an extra zero group.
  transport->script(geo_a(), "/geoip/2001:4860::8888", {reply(200, R"({"ip":"8.8.8.8","country_code":"US"})")});
  transport->script(geo_a(), "/geoip/1.1.1.1", {reply(200, R"({"ip":"1.1.1.1","country_code":"\uFB01","city":["é"]})")});
  ProxyEndpoint proxy{"127.0.0.1", 1};
  EXPECT_EQ(lookup_ip_location(proxy, "8.8.8.8"),
            parsed(R"({"country_code":"JP","location":"日本 · Tokyo","operator":"Org"})"));
  // The code is upper-cased in full; a list reads as its JSON text.
  EXPECT_EQ(lookup_ip_location(proxy, "1.1.1.1"),
            parsed(R"({"country_code":"FI","location":"芬兰 · [\"\\u00e9\"]","operator":""})"));
  EXPECT_EQ(lookup_ip_location(proxy, "2001:4860:0::8888"), parsed("{}"));  // another address answered
  // Private, loopback, IPv4 multicast, IPv6 multicast and unreadable text, in that order.
  for (const char* quiet : {"10.0.0.1", "127.0.0.1", "224.0.0.1", "ff02::1", "nope"}) {
    EXPECT_EQ(lookup_ip_location(proxy, quiet), parsed("{}")) << quiet;
  }
  EXPECT_EQ(lookup_ip_location(std::nullopt, "8.8.8.8"), parsed("{}"));
  // The three scripted addresses account for these requests, so neither the quiet addresses nor
  // the call without a proxy sent one.
  EXPECT_EQ(transport->requests.size(), 3u);
}

TEST(EnvGetJson, StatusBomAndDecoderTexts) {
  auto transport = std::make_shared<ScriptedTransport>();
  ScopedCheckTransport scoped(transport);
  transport->script("h", "/503", {reply(503, "")});
  // Byte 0 is the quote and byte 1 the letter a, so the stray lead byte C3 sits at index 2. The
  // "(" after it cannot continue a character, which makes the sequence invalid.
  transport->script("h", "/bad", {reply(200, "\"a\xC3(\"")});
  // E2 82 opens a three-byte character and the body ends before the third byte, so the text says
  // incomplete rather than invalid.
  transport->script("h", "/cut", {reply(200, "\"a\xE2\x82")});
  transport->script("h", "/list", {reply(200, "\xEF\xBB\xBF [1] ")});
  auto env = leak_check_env();
  EXPECT_EQ(env->env_get_json(std::nullopt, "h", "/503", 3).error(), ProbeError::message("h 返回 HTTP 503"));
  EXPECT_EQ(env->env_get_json(std::nullopt, "h", "/bad", 3).error(),
            ProbeError::message("invalid utf-8 sequence of 1 bytes from index 2"));
  EXPECT_EQ(env->env_get_json(std::nullopt, "h", "/cut", 3).error(),
            ProbeError::message("incomplete utf-8 byte sequence from index 2"));
  EXPECT_EQ(*env->env_get_json(std::nullopt, "h", "/list", 3), parsed("[1]"));
  // These come from the first request made, the one for /503: the size limit is env_get_json's
  // own, the timeout is the caller's 3.
  EXPECT_EQ(transport->made.at(0).max_bytes, 256000u);
  EXPECT_EQ(transport->made.at(0).timeout, 3.0);
}

}  // namespace
}  // namespace tarvel::checks
