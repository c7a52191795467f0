// The exit lookups of tarvel-checks session through a CONNECT proxy (Debian's tinyproxy) in
// front of HTTPS stand-ins of the trace, echo, geo-IP and comparison services on 127.0.0.x.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "common/json/reader.h"
#include "tests/helpers/child_process.h"
#include "tests/helpers/core_process.h"
#include "tests/helpers/scripted_http_server.h"
#include "tests/helpers/scripted_https_server.h"
#include "tarvel/build_values.h"

namespace tarvel::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Dereferences the parse result without checking it, so callers pass only text that is known to be
// valid JSON.
json::Value parsed(std::string_view text) { return *json::parse_json_text(text); }

// Services by name on their own loopback addresses, one shared port.
const std::map<std::string, std::string> kAddresses = {
    {"cdn_trace", "127.0.0.2"}, {"geo_a", "127.0.0.3"},     {"geo_b", "127.0.0.4"},
    {"echo_v4_a", "127.0.0.5"}, {"echo_v4_b", "127.0.0.6"}, {"split_cn", "127.0.0.7"},
    {"split_google", "127.0.0.8"}, {"split_us", "127.0.0.9"}};

// Fixture that runs tarvel-checks against local servers. SetUp starts one HTTPS server per entry
// of kAddresses, a tinyproxy and an endpoints file that points the tool at them. A test registers
// replies with answer(), runs its commands through session(), and then reads what the servers
// received from requests() and times(). Replies can be changed between two session() calls, since
// handlers look them up at request time.
class ExitSession : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ca_.ok());
    // Each server's port is passed on to the next constructor. The servers can share one number
    // because every one listens on its own address, and the endpoints file has room for a single
    // https_port.
    std::uint16_t port = 0;
    for (const auto& [name, ip] : kAddresses) {
      // The handler runs long after this loop iteration, so it holds its own copy of the service
      // name.
      std::string service = name;
      auto server = std::make_unique<ScriptedHttpsServer>(ca_, ip, port, [this, service](const std::string& request) {
        // Takes the text between the first two spaces of the request: "GET /geoip HTTP/1.1" gives
        // "/geoip". A query string would stay part of the path.
        std::string path = request.substr(request.find(' ') + 1);
        path = path.substr(0, path.find(' '));
        std::function<std::string()> reply;
        {
          // Handlers and the test body both use times_ and replies_. Only the lookup happens under
          // the lock. The reply is copied out and called afterwards, so one that sleeps does not
          // hold up the other services or times().
          std::lock_guard lock(mutex_);
          times_[service].push_back(Clock::now());
          // A reply for this exact path wins over one for the whole service. With neither, the
          // request is still counted in times_ and gets a 404.
          auto found = replies_.find(service + " " + path);
          if (found == replies_.end()) found = replies_.find(service);
          if (found != replies_.end()) reply = found->second;
        }
        return reply ? reply() : http_reply(404, "");
      });
      ASSERT_TRUE(server->ok());
      port = server->port();
      servers_[name] = std::move(server);
    }
    std::string hosts;
    for (const auto& [name, ip] : kAddresses) hosts += fmt::format("{}\"{}\": \"{}\"", hosts.empty() ? "" : ", ", name, ip);
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before any child process reads it. Doubled braces are literal braces to fmt.
    std::ofstream(endpoints_) << fmt::format(
        R"({{"https_port": {}, "tls_ca_file": "{}", "check_hosts": {{{}}}, "probe_urls": ["https://127.0.0.2/generate_204", "https://127.0.0.8/generate_204"]}})",
        port, ca_.ca_file(), hosts);
    auto proxy = start_tinyproxy();
    ASSERT_TRUE(proxy) << proxy.error();
    proxy_ = std::move(*proxy);
  }

  // `service` answers `reply` (for one path when `path` is given, else for all).
  void answer(const std::string& service, std::function<std::string()> reply, const std::string& path = {}) {
    std::lock_guard lock(mutex_);
    // Registering the same service and path again replaces the earlier reply.
    replies_[path.empty() ? service : service + " " + path] = std::move(reply);
  }
  void answer(const std::string& service, std::string raw, const std::string& path = {}) {
    // The text is captured by value and sent unchanged for every matching request.
    answer(service, [raw] { return raw; }, path);
  }
  // at() throws for a service whose server a test has erased.
  std::vector<std::string> requests(const std::string& service) { return servers_.at(service)->requests(); }
  std::vector<Clock::time_point> times(const std::string& service) {
    std::lock_guard lock(mutex_);
    return times_[service];
  }

  // Feeds all commands, one per line, to a single process and returns the answers in command
  // order, so answers[i] belongs to commands[i]. Output lines that do not begin with {"ok" are
  // skipped.
  std::vector<json::Value> session(const std::vector<std::string>& commands) {
    std::string input;
    for (const auto& c : commands) input += c + "\n";
    RunResult run = run_command({"env", "TARVEL_TEST_ENDPOINTS=" + endpoints_, "TARVEL_HOME=" + home_.path(),
                                 std::string(TARVEL_TOOLS_DIR) + "/tarvel-checks", "session"},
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
    // Pads a short list with default values after the mismatch has been reported, so that indexing
    // by command stays within bounds.
    answers.resize(commands.size());
    return answers;
  }
  std::string op(std::string_view name, std::string_view extra = "") const {
    return fmt::format(R"({{"op":"{}","proxy":{}{}}})", name, proxy_.port, extra);
  }

  TestCa ca_;
  TempDir home_;
  TempDir dir_;
  // Built from dir_, which must therefore be declared above it.
  std::string endpoints_ = dir_.path() + "/endpoints.json";
  std::map<std::string, std::unique_ptr<ScriptedHttpsServer>> servers_;
  ProxyServer proxy_;
  // Guards replies_ and times_, which the server handlers share with the test body.
  std::mutex mutex_;
  std::map<std::string, std::function<std::string()>> replies_;
  std::map<std::string, std::vector<Clock::time_point>> times_;
};

TEST_F(ExitSession, ExitGeoAndExitIpThroughTheProxy) {
  answer("cdn_trace", http_reply(200, "fl=1\nip=203.0.113.9\nloc=JP\n"));
  answer("geo_a", http_reply(200, R"({"ip":"8.8.8.8","country_code":"US"})"));
  auto answers = session({op("lookup_exit_geo"), op("lookup_exit_ip")});
  // The streamed error text is evaluated only when the assertion fails, so a successful answer
  // needs no "error" member.
  ASSERT_EQ(*answers[0].get("ok"), json::Value(true)) << answers[0].get("error")->as_string();
  const json::Value& geo = *answers[0].get("value");
  EXPECT_EQ(*geo.get("ip"), json::Value("203.0.113.9"));
  EXPECT_EQ(*geo.get("loc"), json::Value("JP"));
  // The trace body has no colo line; the member is still present, as an empty string.
  EXPECT_EQ(*geo.get("colo"), json::Value(""));
  const json::Value& report = *answers[1].get("value");
  std::string label = build_values::geo_a_label;
  EXPECT_EQ(report, parsed(fmt::format(
                        R"({{"ip":"8.8.8.8","exit_country":"US","exit_ip_source":"{0}","exit_country_source":"{0}","errors":{{}}}})",
                        label)));
  auto asked = requests("geo_a");
  // One request over both commands, so the geo lookup took its country from the trace alone.
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_TRUE(asked[0].starts_with("GET /geoip HTTP/1.1\r\n")) << asked[0];
  EXPECT_NE(asked[0].find("\r\nAccept: application/json\r\n"), std::string::npos);
  EXPECT_TRUE(proxy_.saw("CONNECT"));
}

// Three sources fail in three ways: HTTP 500, a tunnel that cannot be opened, and HTTP 404. The
// report still comes back as a value, with an empty ip and the three reasons joined into one text.
TEST_F(ExitSession, EveryExitSourceFailing) {
  answer("cdn_trace", http_reply(500, ""));
  answer("geo_b", http_reply(404, ""));
  servers_.erase("geo_a");  // refused: the proxy cannot open the tunnel
  auto answers = session({op("lookup_exit_ip")});
  const json::Value& report = *answers[0].get("value");
  EXPECT_EQ(*report.get("ip"), json::Value(""));
  EXPECT_EQ(*report.get("errors")->get("exit"),
            json::Value(fmt::format("Cloudflare：HTTP 500；无法通过该链路连接 {}；IPinfo：HTTP 404", build_values::geo_a_label)));
}

TEST_F(ExitSession, EchoFallbackAndARefusingProxy) {
  answer("echo_v4_a", [] {
    std::this_thread::sleep_for(std::chrono::milliseconds(6500));
    return http_reply(200, "8.8.8.8");
  });
  answer("echo_v4_b", http_reply(200, "  198.51.100.4\n"));
  ScriptedServer refusing({"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n"});
  auto answers = session({op("direct_public_ip"),
                          fmt::format(R"({{"op":"cdn_trace","host":"127.0.0.2","proxy":{}}})", refusing.port()),
                          R"({"op":"echo_public_ip","host":"127.0.0.6"})"});
  const json::Value& direct = *answers[0].get("value");
  ASSERT_EQ(*direct.get("ok"), json::Value(true));
  EXPECT_EQ(*direct.get("ip"), json::Value("198.51.100.4"));
  EXPECT_EQ(*direct.get("service"), json::Value("127.0.0.6"));
  EXPECT_TRUE(direct.get("latency")->is_integer());
  EXPECT_LT(direct.get("latency")->as_u64(), 3000u);  // B's own time, not A's wait
  EXPECT_EQ(*answers[1].get("value"), parsed(R"({"ok":false,"error":"代理拒绝连接"})"));
  EXPECT_EQ(*answers[2].get("value"), json::Value("198.51.100.4"));
  auto asked = requests("echo_v4_b");
  // back() on an empty vector is undefined, hence the fatal check. The last request belongs to the
  // echo_public_ip command, which ran last.
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked.back(),
            "GET / HTTP/1.1\r\nAccept-Encoding: identity\r\nHost: 127.0.0.6\r\nConnection: close\r\n"
            "User-Agent: Tarvel-Network-Trace/1\r\n\r\n");
}

// With the built-in hosts (no test override for the echo services), the direct address
// lookup names only the IPv4-only hosts: the recording proxy sees each tunnel's target.
TEST_F(ExitSession, DirectPublicIpAsksOnlyTheIpv4OnlyEchoHosts) {
  // Overwrites the file SetUp wrote. Leaving out check_hosts is what brings the built-in hosts
  // into use.
  std::ofstream(endpoints_) << fmt::format(R"({{"https_port": 443, "tls_ca_file": "{}"}})", ca_.ca_file());
  const std::string refused = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
  // Three refusals are scripted although two requests are expected, so a third attempt would show
  // up in the comparison below.
  ScriptedServer recording({refused, refused, refused});
  auto answers = session({fmt::format(R"({{"op":"direct_public_ip","proxy":{}}})", recording.port())});
  // The proxy's refusal is the failure's own text.
  EXPECT_EQ(*answers[0].get("value"), parsed(R"({"ok":false,"error":"Tunnel connection failed: 502 Bad Gateway"})"));
  std::vector<std::string> asked;
  for (const std::string& request : recording.requests()) asked.push_back(request.substr(0, request.find("\r\n")));
  // The IP check conditions route the two echo services' IPv4-only hosts first.
  std::vector<std::string> ipv4_only;
  // Drops the first seven characters of each condition to leave the bare host. The first two
  // conditions must stay in the order in which the hosts are asked.
  for (std::size_t i = 0; i < 2; ++i) ipv4_only.push_back(std::string(build_values::ip_check_conditions[i]).substr(7));
  EXPECT_EQ(asked, (std::vector<std::string>{"CONNECT " + ipv4_only[0] + ":443 HTTP/1.1",
                                             "CONNECT " + ipv4_only[1] + ":443 HTTP/1.1"}));
  for (const std::string& host : ipv4_only) {
    for (const char* dual : build_values::ip_echo_hosts) EXPECT_NE(host, dual);
  }
}

TEST_F(ExitSession, TraceReadingAndEchoFailureTexts) {
  // Covers trimming and cutting: the ip line ends in \r\n, "JPN" is read as "JP" and "NRT1X" as
  // "NRT1".
  answer("cdn_trace", http_reply(200, "fl=1\nip=198.51.100.4\r\nloc=JPN\ncolo=NRT1X\n"), "/cdn-cgi/trace");
  // The body carries an address, but with status 403 it is not reported.
  answer("split_us", http_reply(403, "ip=198.51.100.4\n"), "/cdn-cgi/trace");
  answer("geo_b", http_reply(200, "ip=unknown\nloc=JP\n"), "/cdn-cgi/trace");
  answer("echo_v4_a", http_reply(503, ""));
  answer("echo_v4_b", http_reply(200, "caf\xc3\xa9"));
  auto trace = [](const char* host) { return fmt::format(R"({{"op":"cdn_trace","host":"{}"}})", host); };
  auto answers = session({trace("127.0.0.2"), trace("127.0.0.9"), trace("127.0.0.4"),
                          R"({"op":"echo_public_ip","host":"127.0.0.5"})", R"({"op":"echo_public_ip","host":"127.0.0.6"})",
                          R"({"op":"direct_public_ip"})"});
  const json::Value& first = *answers[0].get("value");
  EXPECT_EQ(*first.get("ip"), json::Value("198.51.100.4"));
  EXPECT_EQ(*first.get("loc"), json::Value("JP"));
  EXPECT_EQ(*first.get("colo"), json::Value("NRT1"));
  EXPECT_EQ(*first.get("status"), json::Value(200));
  EXPECT_EQ(answers[1].get("value")->as_object().size(), 3u);  // ok, status 403, latency
  EXPECT_EQ(*answers[1].get("value")->get("status"), json::Value(403));
  // "ip=unknown" is not an address, so the member is left out rather than set to an empty string.
  EXPECT_EQ(answers[2].get("value")->get("ip"), nullptr);
  EXPECT_EQ(answers[3], parsed(R"({"ok":false,"code":"Message","error":"公网 IP 服务返回 HTTP 503"})"));
  EXPECT_EQ(answers[4], parsed(R"({"ok":false,"code":"Message","error":"'ascii' codec can't decode the response"})"));
  // Both echo services fail here, and the second one's error is reported. Unlike echo_public_ip,
  // which fails the whole command, direct_public_ip puts the failure inside its value.
  EXPECT_EQ(*answers[5].get("value"), parsed(R"({"ok":false,"error":"'ascii' codec can't decode the response"})"));
  EXPECT_NE(requests("cdn_trace").at(0).find("\r\nConnection: close\r\n"), std::string::npos);
}

TEST_F(ExitSession, EchoThroughAPortAndTheConnectivityProbe) {
  // Status 200 with a body that is not an address must count as a failed detection.
  answer("echo_v4_a", http_reply(200, "error"));
  answer("echo_v4_b", http_reply(200, "198.51.100.4\n"));
  // The first probe URL points at cdn_trace, which has no reply here and answers 404, so the 204
  // can only come from this service.
  answer("split_google", "HTTP/1.1 204 No Content\r\n\r\n", "/generate_204");
  auto port = std::to_string(proxy_.port);
  auto answers = session({
      R"({"op":"fetch_public_ip_via_proxy","port":0,"host":"127.0.0.6","timeout":3})",
      R"({"op":"fetch_public_ip_via_proxy","port":)" + port + R"(,"host":"127.0.0.5","timeout":3})",
      R"({"op":"fetch_public_ip_via_proxy","port":)" + port + R"(,"host":"127.0.0.6","timeout":3})",
      R"({"op":"probe_generate_204","port":)" + port + R"(,"timeout":3})",
  });
  EXPECT_EQ(answers[0], parsed(R"({"ok":false,"code":"action_refused","error":"端口必须是 1 到 65535 之间的整数。"})"));
  EXPECT_EQ(answers[1],
            parsed(R"({"ok":false,"code":"action_refused","error":"出口检测失败。请确认节点可用，并检查当前网络和代理链。"})"));
  EXPECT_EQ(answers[2], parsed(R"({"ok":true,"value":"198.51.100.4"})"));
  EXPECT_EQ(answers[3], parsed(R"({"ok":true,"value":204})"));
  EXPECT_EQ(requests("echo_v4_b").size(), 1u);  // port 0 opened nothing
  EXPECT_TRUE(requests("split_google").at(0).starts_with("HEAD /generate_204 HTTP/1.1\r\nHost: 127.0.0.8\r\n"));
}

TEST_F(ExitSession, SplitExitsRetryAndDomesticPage) {
  auto port = std::to_string(proxy_.port);
  answer("split_cn", http_reply(503, ""));
  auto answers = session({R"({"op":"lookup_split_exits","port":)" + port + R"(,"source":"cn","retry":true})",
                          R"({"op":"lookup_split_exits","port":)" + port + R"(,"source":"CN","retry":true})"});
  EXPECT_EQ(answers[0], parsed(R"({"ok":false,"code":"Message","error":"检测站点返回 HTTP 503（重试后仍失败）"})"));
  EXPECT_EQ(answers[1], parsed(R"({"ok":false,"code":"Message","error":"未知检测来源"})"));
  auto at = times("split_cn");
  // Two requests in total: the first command and its retry. "CN" in capitals is an unknown source
  // and sends nothing. The gap between the two shows that the retry pauses first.
  ASSERT_EQ(at.size(), 2u);
  EXPECT_GE(at[1] - at[0], std::chrono::milliseconds(400));
  EXPECT_LT(at[1] - at[0], std::chrono::milliseconds(1500));

  answer("split_cn", http_reply(200, "<p>从国内测试</p><p>1.2.3.4</p><p>Tokyo</p><p>从国外测试</p><p>5.6.7.8</p>"));
  answers = session({R"({"op":"lookup_split_exits","port":)" + port + R"(,"source":"cn"})"});
  const json::Value& found = *answers[0].get("value");
  EXPECT_EQ(*found.get("ip"), json::Value("1.2.3.4"));
  EXPECT_EQ(*found.get("location"), json::Value("Tokyo"));
  EXPECT_TRUE(found.get("checked_at")->is_double());
  EXPECT_TRUE(found.get("request_ms")->is_integer());
}

// Both echo services and the cn page fail, which leaves the split_google page as the only source
// of an address. The route commands reach it; detect_node_exit_ip stops at "nothing". A malformed
// hint is an error for the route command but "nothing" for the node one.
TEST_F(ExitSession, DetectionFallsBackToTheGooglePage) {
  auto port = std::to_string(proxy_.port);
  answer("echo_v4_a", http_reply(500, ""));
  answer("echo_v4_b", http_reply(200, "nope"));
  answer("split_cn", http_reply(500, ""));
  answer("split_google", http_reply(200, "<div>9.9.9.9</div><div>Mountain View</div>"));
  auto answers = session({
      R"({"op":"detect_route_exit_ip","port":)" + port + "}",
      R"({"op":"detect_node_exit_ip","port":)" + port + R"(,"expected":"not-an-ip"})",
      R"({"op":"detect_route_exit_ip","port":)" + port + R"(,"expected":"not-an-ip"})",
      R"({"op":"detect_node_exit_ip","port":)" + port + "}",
      R"({"op":"probe_route_exit","port":)" + port + R"(,"expected":"1.1.1.1"})",
  });
  ASSERT_EQ(*answers[0].get("ok"), json::Value(true)) << answers[0].get("error")->as_string();
  EXPECT_EQ(*answers[0].get("value")->get("found")->get("ip"), json::Value("9.9.9.9"));
  EXPECT_EQ(*answers[0].get("value")->get("found")->get("location"), json::Value("Mountain View"));
  EXPECT_EQ(answers[1], parsed(R"({"ok":true,"value":{"nothing":true}})"));
  EXPECT_EQ(answers[2],
            parsed(R"({"ok":false,"code":"Message","error":"'not-an-ip' does not appear to be an IPv4 or IPv6 address"})"));
  EXPECT_EQ(answers[3], parsed(R"({"ok":true,"value":{"nothing":true}})"));  // no fallback asked for
  EXPECT_EQ(answers[4], parsed(R"({"ok":true,"value":"9.9.9.9"})"));
  // The bad hints sent nothing: the echo services were asked once per other detection.
  EXPECT_EQ(requests("echo_v4_a").size(), 3u);
  // Asked by the first and last commands only.
  EXPECT_EQ(requests("split_google").size(), 2u);
}

TEST_F(ExitSession, IpLocationAndHtmlHelpers) {
  // Registered for this path alone, so a lookup of another address would get a 404.
  answer("geo_a", http_reply(200, R"({"ip":"8.8.8.8","country_code":"jp","region":"Tokyo","city":"Tokyo","isp":"ISP"})"),
         "/geoip/8.8.8.8");
  auto answers = session({
      op("lookup_ip_location", R"(,"address":"8.8.8.8")"),
      op("lookup_ip_location", R"(,"address":"192.168.1.1")"),
      R"({"op":"lookup_ip_location","address":"8.8.8.8"})",
      R"({"op":"html_text_lines","text":"<p>Hello<br>World"})",
      R"({"op":"html_unescape","text":"&amp;lt;"})",
      R"({"op":"html_cell_text","text":"a < b"})",
  });
  // The country code is upper-cased, and region and city, both "Tokyo", appear once in the
  // location.
  EXPECT_EQ(*answers[0].get("value"), parsed(R"({"country_code":"JP","location":"日本 · Tokyo","operator":"ISP"})"));
  EXPECT_EQ(*answers[1].get("value"), parsed("{}"));
  EXPECT_EQ(*answers[2].get("value"), parsed("{}"));
  // Neither the private address nor the command without a proxy sent a request.
  EXPECT_EQ(requests("geo_a").size(), 1u);
  EXPECT_EQ(*answers[3].get("value"), parsed(R"(["Hello","World"])"));
  // Entities are decoded once: "&amp;lt;" becomes "&lt;", not "<".
  EXPECT_EQ(*answers[4].get("value"), json::Value("&lt;"));
  // The text from the bare "<" onwards is dropped, as is the space before it.
  EXPECT_EQ(*answers[5].get("value"), json::Value("a"));
}

}  // namespace
}  // namespace tarvel::testing
