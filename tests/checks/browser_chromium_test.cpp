// The browser leak check with Debian's chromium as the check browser, in a private network
// namespace: tinyproxy is the route's port, dnsmasq answers *.tarvel.test and logs every
// query, and one HTTPS stand-in plays the DNS leak test and geo-IP services. The test runs
// itself again under `unshare --net --mount` and does its work there.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "common/json/py_text.h"
#include "tests/checks/browser_session.h"
#include "tests/helpers/child_process.h"
#include "tests/helpers/core_process.h"
#include "tests/helpers/scripted_https_server.h"

namespace tarvel::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Set in the environment of the second run; its presence tells the test that it is already inside
// the private namespace.
constexpr const char* kInside = "TARVEL_BROWSER_NETNS";
constexpr const char* kTestId = "abc123def";
// An address from a range reserved for documentation, which the fake leak service reports as the
// resolver.
constexpr const char* kResolver = "203.0.113.53";

// Takes the second word of the request line: GET /id HTTP/1.1 gives /id.
std::string path_of(const std::string& request) {
  std::string path = request.substr(request.find(' ') + 1);
  return path.substr(0, path.find(' '));
}

std::string read_all(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Processes whose arguments name `text`.
std::vector<std::string> processes_naming(const std::string& text) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process may end before its cmdline is read; the text is then empty and doesn't match.
    if (read_all(entry.path() / "cmdline").find(text) != std::string::npos) found.push_back(name);
  }
  return found;
}

// Started by its path: a user's PATH lacks /usr/sbin.
constexpr const char* kDnsmasq = "/usr/sbin/dnsmasq";

bool run_ok(const std::vector<std::string>& argv) { return run_command(argv).exit_code == 0; }

// The outer run only starts the inner one and checks its exit code. The inner run sets up DNS, the
// services and the proxy, asks for a browser check and polls the viewer page for the report, then
// checks the report, the DNS queries and the cleanup.
TEST(BrowserChromium, ReportsThroughTheRouteInAPrivateNetwork) {
  if (!fs::exists("/usr/bin/chromium") || !fs::exists(kDnsmasq)) GTEST_SKIP() << "chromium or dnsmasq missing";
  if (std::getenv(kInside) == nullptr) {
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    // The limit of 170 s leaves room for the 90 s wait for the report and about 12 s for the
    // cleanup inside.
    RunResult run = run_command({"env", std::string(kInside) + "=1", "unshare", "--net", "--mount", self,
                                 "--gtest_filter=BrowserChromium.*"},
                                {}, 170s);
    EXPECT_EQ(run.exit_code, 0) << run.output;
    return;
  }
  // Inside: loopback up, the resolver file pointing at our dnsmasq.
  TempDir dir;
  // A new network namespace starts with its loopback down, and the servers below need it.
  ASSERT_TRUE(run_ok({"ip", "link", "set", "lo", "up"}));
  const std::string resolv = dir.path() + "/resolv.conf";
  std::ofstream(resolv) << "nameserver 127.0.0.53\n";
  // The bind mount is seen only in this mount namespace, so the host's resolver file stays as it
  // is.
  ASSERT_TRUE(run_ok({"mount", "--bind", resolv, "/etc/resolv.conf"}));
  const std::string query_log = dir.path() + "/dnsmasq.log";
  // -k keeps dnsmasq in the foreground, so the child handle stays with the real process.
  // --no-resolv leaves it without upstream servers from a resolver file, and --address answers for
  // tarvel.test and each name below it.
  auto dnsmasq = ChildProcess::start({kDnsmasq, "-k", "--conf-file=/dev/null", "--user=root", "--listen-address=127.0.0.53",
                                      "--bind-interfaces", "--port=53", "--no-resolv", "--no-hosts",
                                      "--address=/tarvel.test/127.0.0.5", "--log-queries", fmt::format("--log-facility={}", query_log),
                                      "--pid-file="});
  ASSERT_TRUE(dnsmasq) << dnsmasq.error();

  TestCa ca;
  ASSERT_TRUE(ca.ok());
  // One server plays several services, told apart by the path alone.
  ScriptedHttpsServer services(ca, "127.0.0.5", 0, [](const std::string& request) {
    const std::string path = path_of(request);
    if (path == "/id") return http_reply(200, std::string(kTestId) + "\r\n");
    if (path.starts_with("/dnsleak/test/")) {
      return http_reply(200, fmt::format(R"([{{"type": "dns", "ip": "{}", "country_name": "Testland", "asn": "AS64500 Test Net"}}])",
                                         kResolver));
    }
    // The address after /geoip/, 7 characters in, is echoed, so the answer fits whichever address
    // was asked about.
    if (path.starts_with("/geoip/")) {
      return http_reply(200, fmt::format(R"({{"ip": "{}", "asn": 64501, "isp": "Exit Net", "country_code": "de", "city": "Berlin"}})",
                                         path.substr(7)));
    }
    return http_reply(404, "");
  });
  ASSERT_TRUE(services.ok());
  auto proxy = start_tinyproxy();
  ASSERT_TRUE(proxy) << proxy.error();

  json::Object hosts;
  // Each service gets its own name, echo_v4_a as echo-v4-a.tarvel.test, since underscores aren't
  // valid in ordinary host names.
  for (const char* service : {"echo_v4_a", "echo_v4_b", "echo_v6_a", "echo_v6_b", "echo_v6_c", "geo_a", "geo_b", "cdn_trace",
                              "ip_leak", "ip_leak_v4", "dns_check", "dns_check_watch"}) {
    std::string name = service;
    std::replace(name.begin(), name.end(), '_', '-');
    hosts.push_back(service, name + ".tarvel.test");
  }
  // The leak test has its own name, under which the numbered names checked at the end are built.
  hosts.push_back("dns_leak", "bash.tarvel.test");
  const std::string endpoints = dir.path() + "/endpoints.json";
  std::ofstream(endpoints) << json::py_json_dumps(
      json::Object{{"https_port", services.port()}, {"tls_ca_file", ca.ca_file()}, {"check_hosts", hosts}}, {});

  TempDir data;
  TempDir home;
  // Home, data and temp files all go to folders of this test, which is also where the browser
  // profile is looked for.
  CheckSession session({{"PATH", "/usr/bin:/bin"},
                        {"HOME", home.path()},
                        {"XDG_DATA_HOME", data.path()},
                        {"TMPDIR", data.path()},
                        {"TARVEL_HOME", home.path()},
                        {"TARVEL_TEST_ENDPOINTS", endpoints}});
  json::Value opened = session.ask(json::py_json_dumps(
      json::Object{{"op", "run_browser_check"}, {"route", "R"}, {"port", proxy->port}, {"expected", "1.2.3.4"}, {"inline", true}},
      {}));
  ASSERT_TRUE(opened.get("ok") && opened.get("ok")->as_bool()) << json::py_json_dumps(opened, {});
  PageUrl viewer(opened.get("value")->get("url")->as_string());

  // The browser runs with its profile in the data folder; it is watched for until the report.
  std::string profile_seen;
  json::Value report;
  const auto until = std::chrono::steady_clock::now() + 90s;
  while (std::chrono::steady_clock::now() < until) {
    // The folder's path is noted while the browser runs, because it should be gone by the time the
    // cleanup is checked.
    if (profile_seen.empty()) {
      for (const auto& entry : fs::directory_iterator(data.path())) {
        if (entry.path().filename().string().starts_with("tarvel-browser-")) profile_seen = entry.path().string();
      }
    }
    HttpAnswer answer = http_request(viewer.port, fmt::format("GET {}/result HTTP/1.0\r\nHost: 127.0.0.1:{}\r\n\r\n",
                                                               viewer.path, viewer.port));
    auto parsed = json::parse_json_text(answer.body);
    // An answer that isn't a JSON object with a status, or that still says waiting, leads to
    // another try.
    if (parsed && parsed->is_object() && parsed->get("status") != nullptr &&
        parsed->get("status")->as_string() != "waiting") {
      report = *parsed;
      break;
    }
    std::this_thread::sleep_for(500ms);
  }
  ASSERT_TRUE(report.is_object()) << "no report within 90 s";
  EXPECT_EQ(report.get("status")->as_string(), "done") << json::py_json_dumps(report, {});
  EXPECT_EQ(report.get("via")->as_string(), "R");
  std::vector<std::string> keys;
  const json::Value* sections = report.get("sections");
  ASSERT_NE(sections, nullptr) << json::py_json_dumps(report, {});
  std::string dns_rows;
  for (const json::Value& section : sections->as_array()) {
    keys.push_back(section.get("key")->as_string());
    if (section.get("key")->as_string() == "dns") dns_rows = json::py_json_dumps(*section.get("rows"), {});
  }
  // The order counts too, since whole vectors are compared.
  EXPECT_EQ(keys, (std::vector<std::string>{"ip", "ipv6", "webrtc", "dns"}));
  EXPECT_NE(dns_rows.find(kResolver), std::string::npos) << dns_rows;

  const std::string queries = read_all(query_log);
  // The log must hold ten numbered names with the test id handed out by /id, such as
  // t1.abc123def.bash.tarvel.test, which shows that the id was used and the lookups reached
  // dnsmasq.
  for (int k = 1; k <= 10; ++k) {
    EXPECT_NE(queries.find(fmt::format("t{}.{}.bash.tarvel.test", k, kTestId)), std::string::npos) << k << "\n" << queries;
  }

  // An empty name would be found in the arguments of each process, so the checks below need a real
  // one.
  ASSERT_FALSE(profile_seen.empty());
  // The browser and its helpers are ended within the grace period, then the profile goes.
  for (int i = 0; i < 120 && (fs::exists(profile_seen) || !processes_naming(profile_seen).empty()); ++i) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(processes_naming(profile_seen).empty());
  EXPECT_FALSE(fs::exists(profile_seen)) << profile_seen;
  dnsmasq->kill();
}

}  // namespace
}  // namespace tarvel::testing
