// The page-report and platform ops of tarvel-checks session: the readers on fixed texts,
// and the fingerprint collection and one platform probe through Debian's tinyproxy in
// front of HTTPS stand-ins on 127.0.0.x.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include <fmt/format.h>

#include "common/json/py_text.h"
#include "common/json/reader.h"
#include "tests/helpers/child_process.h"
#include "tests/helpers/core_process.h"
#include "tests/helpers/scripted_https_server.h"

namespace tarvel::testing {
namespace {

const std::map<std::string, std::string> kAddresses = {{"fingerprint", "127.0.0.2"}, {"purity", "127.0.0.3"},
                                                       {"fraud_score", "127.0.0.4"}, {"chatgpt", "127.0.0.5"},
                                                       {"anthropic", "127.0.0.6"},  {"antigravity", "127.0.0.7"}};

// The result includes the surrounding quotes, so it goes into a JSON template without adding any.
std::string quoted(const std::string& text) { return json::py_json_dumps(json::Value(text), {}); }

class FingerprintSession : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ca_.ok());
    std::uint16_t port = 0;
    for (const auto& [name, ip] : kAddresses) {
      std::string service = name;
      auto server = std::make_unique<ScriptedHttpsServer>(ca_, ip, port, [this, service](const std::string& request) {
        // Takes the target out of the request line: "GET /ip HTTP/1.1" becomes "/ip HTTP/1.1" and
        // then "/ip".
        std::string path = request.substr(request.find(' ') + 1);
        path = path.substr(0, path.find(' '));
        // replies_ is also written by answer(), so both sides hold the mutex. A path nobody
        // scripted gets a 404, which the ChatGPT probe below relies on.
        std::lock_guard lock(mutex_);
        auto found = replies_.find(service + " " + path);
        return found == replies_.end() ? http_reply(404, "") : found->second;
      });
      ASSERT_TRUE(server->ok());
      port = server->port();
      servers_[name] = std::move(server);
    }
    std::string hosts;
    for (const auto& [name, ip] : kAddresses) hosts += fmt::format("{}\"{}\": \"{}\"", hosts.empty() ? "" : ", ", name, ip);
    // Written after the loop because the shared port is known only then. Doubled braces are
    // literal ones to the formatter, so the inner group puts `hosts` between one pair of braces.
    std::ofstream(endpoints_) << fmt::format(R"({{"https_port": {}, "tls_ca_file": "{}", "check_hosts": {{{}}}}})", port,
                                             ca_.ca_file(), hosts);
    auto proxy = start_tinyproxy();
    ASSERT_TRUE(proxy) << proxy.error();
    proxy_ = std::move(*proxy);
  }

  // The key, service and path joined by one space, must match the one the server callback builds.
  // The path is compared whole, and a second call for the same key replaces the reply.
  void answer(const std::string& service, const std::string& path, std::string raw) {
    std::lock_guard lock(mutex_);
    replies_[service + " " + path] = std::move(raw);
  }
  // at() throws for a name that is not in kAddresses, so a misspelt service cannot pass as one
  // that received no requests.
  std::vector<std::string> requests(const std::string& service) { return servers_.at(service)->requests(); }

  // The values of the answers, or {"failure": error} for a refused command.
  std::vector<json::Value> session(const std::vector<std::string>& commands, std::string* errors = nullptr) {
    std::string input;
    for (const auto& c : commands) input += c + "\n";
    RunResult run = run_command({"env", "TARVEL_TEST_ENDPOINTS=" + endpoints_, "TARVEL_HOME=" + home_.path(),
                                 std::string(TARVEL_TOOLS_DIR) + "/tarvel-checks", "session"},
                                input, std::chrono::seconds(90));
    EXPECT_EQ(run.exit_code, 0) << run.output;
    std::vector<json::Value> values;
    std::istringstream lines(run.output);
    for (std::string line; std::getline(lines, line);) {
      // Lines that are not answers go to `errors` when the caller asked for them and are dropped
      // otherwise.
      if (!line.starts_with("{\"ok\"")) {
        if (errors != nullptr) errors->append(line).append("\n");
        continue;
      }
      auto p = json::parse_json_text(line);
      EXPECT_TRUE(p) << line;
      if (!p) continue;
      // A refused command becomes an object with a single "failure" member, so tests can compare
      // it like a value. A reader that reports a failure inside its value has the same shape.
      values.push_back(*p->get("ok") == json::Value(true) ? *p->get("value")
                                                          : json::Value(json::Object{{"failure", *p->get("error")}}));
    }
    EXPECT_EQ(values.size(), commands.size()) << run.output;
    // Keeps indexing by command position within bounds after a wrong count has been reported.
    values.resize(commands.size());
    return values;
  }

  TestCa ca_;
  TempDir home_;
  TempDir dir_;
  // Needs dir_ to be initialised first, so it must stay declared below it.
  std::string endpoints_ = dir_.path() + "/endpoints.json";
  std::map<std::string, std::unique_ptr<ScriptedHttpsServer>> servers_;
  ProxyServer proxy_;
  std::mutex mutex_;
  std::map<std::string, std::string> replies_;
};

// Rows of class "thead" open a section and the rows after them hold label and value pairs. The OS,
// usage type, MTU and link type make up the expected summary; the address is the one scored in the
// collection test.
const char kPage[] =
    "<table><tr class=\"thead\"><td><h3>My IP Address</h3></td></tr>"
    "<tr><td>IP Address</td><td>203.0.113.7</td></tr>"
    "<tr class=\"thead\"><td><h3>IP Address Location</h3></td></tr><tr><td>Usage Type</td><td>Fixed Line ISP</td></tr>"
    "<tr class=\"thead\"><td><h3>TCP/IP Fingerprint</h3></td></tr><tr><td>OS</td><td>Windows</td></tr>"
    "<tr><td>MTU</td><td>1500</td></tr><tr><td>Link Type</td><td>Ethernet</td></tr></table>";

// The commands share one session, and values[n] belongs to the n-th command counted from 0.
// Inserting a command means shifting the indexes after it.
TEST_F(FingerprintSession, ReadersOnFixedTexts) {
  auto values = session({
      R"({"op":"parse_fingerprint_page","text":"<p>no table</p>"})",
      fmt::format(R"({{"op":"parse_fingerprint_page","text":{}}})", quoted(kPage)),
      R"({"op":"parse_purity_reports","fraud":{"failure":"HTTP 429"},"purity":{"ip":"","score":10}})",
      R"({"op":"read_purity_answer","body":"{\"fraudScore\":\"35\",\"isBroadcast\":false}"})",
      R"({"op":"read_purity_answer","body":"{\"fraudScore\":35.0}"})",
      R"({"op":"read_fraud_score_page","text":"\"score\":\"150\" Fraud Score: 40"})",
      R"({"op":"read_fraud_score_page","text":"Fraud Score: 40<tr><th>Spamhaus</th><td>yes</td></tr>"})",
      R"({"op":"json_string_field","text":"{\"risk\":\" Low \"}","key":"risk"})",
      R"({"op":"json_string_field","text":"{\"risk\": \"Low\"}","key":"risk"})",
  });
  const json::Value& empty = values[0];
  const json::Array& items = empty.get("items")->as_array();
  // A page without the table is not a refusal: the items are still listed, with an unknown verdict
  // and a detail saying what was absent.
  EXPECT_EQ(*items[0].get("verdict"), json::Value("unknown"));
  EXPECT_EQ(*items[0].get("incomplete"), json::Value(true));
  EXPECT_EQ(*items[1].get("detail"), json::Value("检测页没有给出 IP 用途"));
  EXPECT_EQ(*items[2].get("detail"), json::Value("检测页没有给出 MTU 和链路类型"));
  EXPECT_EQ(*empty.get("verdict"), json::Value("unknown"));
  EXPECT_EQ(*empty.get("summary"), json::Value("检测页没有给出出口指纹"));
  EXPECT_EQ(*values[1].get("summary"), json::Value("TCP 指纹 Windows · Fixed Line ISP · MTU 1500 Ethernet"));
  EXPECT_EQ(*values[1].get("verdict"), json::Value("ok"));

  const json::Array& purity = values[2].get("items")->as_array();
  // One source failed and the other scored 10. The score alone decides value and verdict, while
  // the failure is only added to the detail. The two raw strings are joined into one JSON text.
  EXPECT_EQ(purity[0], *json::parse_json_text(R"({"key":"purity","label":"IP 纯净度","value":"10/100","verdict":"ok",)"
                                              R"("detail":"IPPure 欺诈风险分 10/100；Scamalytics 未返回：HTTP 429"})"));
  EXPECT_EQ(*purity[2].get("verdict"), json::Value("unknown"));
  EXPECT_EQ(*purity[2].get("detail"), json::Value("Scamalytics 未返回：HTTP 429"));
  // The score arrives as the text "35" and is returned as a number. The absent residential flag
  // stays null while the given broadcast flag is false, so "not stated" and "no" remain distinct.
  EXPECT_EQ(values[3], *json::parse_json_text(R"({"ip":"","score":35,"residential":null,"broadcast":false})"));
  // The same score written as 35.0 is not recognised.
  EXPECT_EQ(values[4], *json::parse_json_text(R"({"failure":"回答无法识别"})"));
  // The quoted score of 150 lies outside a scale of 100, and the visible "Fraud Score: 40" does
  // not step in for it. In the next text, which has no quoted score, that 40 is used.
  EXPECT_EQ(values[5], *json::parse_json_text(R"({"failure":"没有给出风险分，可能已达每日查询上限"})"));
  EXPECT_EQ(values[6], *json::parse_json_text(R"({"risk":"","score":40,"blacklists":{"Spamhaus":true},"flags":{}})"));
  EXPECT_EQ(values[7], json::Value("Low"));
  // The field is matched as compact JSON: one space after the colon is enough to get null, while
  // spaces inside the value are trimmed, as the case before shows.
  EXPECT_TRUE(values[8].is_null());
}

TEST_F(FingerprintSession, CollectionAndPlatformProbeThroughTheProxy) {
  answer("fingerprint", "/ip", http_reply(200, kPage));
  answer("purity", "/v1/info", http_reply(200, R"({"fraudScore":10,"isResidential":true})"));
  // The path holds the address that kPage reports and the command expects; a lookup of any other
  // address would meet a 404.
  answer("fraud_score", "/ip/203.0.113.7", http_reply(200, R"("score":"60","risk":"medium")"));
  answer("anthropic", "/v1/messages", http_reply(405, ""));
  std::string errors;
  auto values = session({fmt::format(R"({{"op":"collect_fingerprint_reports","proxy":{},"expected":"203.0.113.7","via":"R1"}})",
                                     proxy_.port),
                         fmt::format(R"({{"op":"probe_ai_platforms","name":"Anthropic API","proxy":{}}})", proxy_.port),
                         fmt::format(R"({{"op":"probe_ai_platforms","name":"ChatGPT","proxy":{}}})", proxy_.port)},
                        &errors);
  const json::Value& report = values[0];
  // A refused command has no items, and the checks below dereference the members without testing
  // them, so the test must stop here.
  ASSERT_TRUE(report.get("items") != nullptr) << json::py_json_dumps(report, {});
  // Purity answers 10 and fraud_score 60. The summary carries the 60 and the verdict is warn,
  // although 10 alone was rated ok in the reader test.
  EXPECT_EQ(*report.get("summary"), json::Value("TCP 指纹 Windows · Fixed Line ISP · MTU 1500 Ethernet · 纯净度风险分 60"));
  EXPECT_EQ(*report.get("verdict"), json::Value("warn"));
  EXPECT_EQ(*report.get("items")->as_array().back().get("verdict"), json::Value("ok"));
  EXPECT_EQ(*report.get("mismatch"), json::Value(false));
  EXPECT_EQ(*report.get("via"), json::Value("R1"));
  for (const char* service : {"fingerprint", "purity", "fraud_score"}) {
    auto asked = requests(service);
    // Exactly one request per service also rules out repeats. It has to be an ASSERT because
    // asked[0] is read next.
    ASSERT_EQ(asked.size(), 1u) << service;
    EXPECT_TRUE(asked[0].starts_with("GET /")) << asked[0];
    // The line breaks on both sides make this match the complete header line, so extra text around
    // the value would fail.
    EXPECT_NE(asked[0].find("\r\nUser-Agent: Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like "
                            "Gecko) Chrome/131.0.0.0 Safari/537.36\r\n"),
              std::string::npos)
        << asked[0];
  }
  EXPECT_NE(requests("purity")[0].find("\r\nAccept: application/json\r\n"), std::string::npos);
  EXPECT_NE(requests("fingerprint")[0].find("\r\nAccept: text/html\r\n"), std::string::npos);

  // A 405 refuses the method but proves that the service was reached, so it counts as reachable.
  // The request line checked below shows that the probe sends HEAD.
  EXPECT_EQ(*values[1].get("result"), json::Value("reachable"));
  EXPECT_EQ(*values[1].get("status"), json::Value(405));
  auto head = requests("anthropic");
  ASSERT_EQ(head.size(), 1u);
  EXPECT_TRUE(head[0].starts_with("HEAD /v1/messages HTTP/1.1\r\n")) << head[0];
  EXPECT_NE(head[0].find("\r\nUser-Agent: Tarvel-Network-Check/1\r\n"), std::string::npos) << head[0];
  // ChatGPT's stand-in answers 404 here: an HTTP answer that is not a pass, and an event.
  EXPECT_EQ(*values[2].get("result"), json::Value("http_response"));
  EXPECT_NE(errors.find("exception 127.0.0.5 http"), std::string::npos) << errors;
  EXPECT_EQ(errors.find("exception 127.0.0.6"), std::string::npos) << errors;
  EXPECT_TRUE(proxy_.saw("CONNECT"));
}

}  // namespace
}  // namespace tarvel::testing
