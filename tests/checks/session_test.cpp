// tarvel-checks session against loopback stand-ins of the outside services: HTTPS servers
// with a test CA on 127.0.0.x, CONNECT proxies (scripted ones and Debian's tinyproxy).
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "common/json/reader.h"
#include "tests/helpers/child_process.h"
#include "tests/helpers/core_process.h"
#include "tests/helpers/scripted_http_server.h"
#include "tests/helpers/scripted_https_server.h"

namespace tarvel::testing {
namespace {

// Feeds JSON commands to a child tarvel-checks process and compares its answers, and in several
// tests also the requests that the local servers recorded. SetUp starts two HTTPS servers under
// one test CA and writes an endpoints file naming their port; session() hands that file to the
// child through the environment. Answers are matched to commands by position, so the order of
// commands in a test matters. A test that needs other endpoints must rewrite the file before it
// calls session().
class ChecksSession : public ::testing::Test {
 protected:
  // The order matters: both servers need the CA, the second reuses the port the first was given,
  // and the endpoints file needs that port.
  void SetUp() override {
    ASSERT_TRUE(ca_.ok());
    site_ = std::make_unique<ScriptedHttpsServer>(ca_, "127.0.0.1", 0, [](const std::string& request) {
      // The space after the path makes the prefix match the whole path. The bodies of 10 and 11
      // bytes sit on either side of the limit of 10 used below.
      if (request.starts_with("GET /exact ")) return http_reply(200, std::string(10, 'e'));
      if (request.starts_with("GET /over ")) return http_reply(200, std::string(11, 'o'));
      if (request.starts_with("GET /moved ")) return http_reply(302, "gone", "Location: https://127.0.0.1/x\r\n");
      if (request.starts_with("GET /missing ")) return http_reply(404, "not here");
      return http_reply(200, "x");
    });
    ASSERT_TRUE(site_->ok());
    // The endpoints file has a single https_port for all hosts, so this server takes the same port
    // on another loopback address.
    variations_ = std::make_unique<ScriptedHttpsServer>(ca_, "127.0.0.2", site_->port(), [](const std::string&) {
      // The same header appears twice in different case, to test how repeated values are combined.
      return std::string("HTTP/1.1 403 Forbidden\r\nx-country: US\r\nX-Country: CA\r\nContent-Length: 0\r\n\r\n");
    });
    ASSERT_TRUE(variations_->ok());
    write_endpoints(true);
  }

  // Replaces the file on each call. The stream closes on return, so a child started afterwards
  // reads complete JSON. Without the CA entry the program is left with its built-in roots.
  void write_endpoints(bool with_ca) {
    std::ofstream out(endpoints_);
    out << "{\"https_port\": " << site_->port() << ", \"check_hosts\": {\"variations\": \"127.0.0.2\"}";
    if (with_ca) out << ", \"tls_ca_file\": \"" << ca_.ca_file() << "\"";
    out << "}";
  }

  // The answers to `commands`, one parsed line each.
  std::vector<json::Value> session(const std::vector<std::string>& commands) {
    std::string input;
    for (const auto& c : commands) input += c + "\n";
    // One process serves all commands of a call, so they run against the same endpoints and home
    // directory.
    RunResult run = run_command({"env", "TARVEL_TEST_ENDPOINTS=" + endpoints_, "TARVEL_HOME=" + home_.path(),
                                 std::string(TARVEL_TOOLS_DIR) + "/tarvel-checks", "session"},
                                input, std::chrono::seconds(60));
    EXPECT_EQ(run.exit_code, 0) << run.output;
    std::vector<json::Value> answers;
    std::istringstream lines(run.output);
    for (std::string line; std::getline(lines, line);) {
      if (!line.starts_with("{\"ok\"")) continue;
      auto parsed = json::parse_json_text(line);
      EXPECT_TRUE(parsed) << line;
      // An answer that does not parse is dropped, which then also shows up as a count mismatch
      // below.
      if (parsed) answers.push_back(*parsed);
    }
    EXPECT_EQ(answers.size(), commands.size()) << run.output;
    // Pads missing answers with default values, so that indexing by command stays in range after a
    // mismatch, which EXPECT reports without stopping.
    answers.resize(commands.size());
    return answers;
  }

  std::string port_text() const { return std::to_string(site_->port()); }

  TestCa ca_;
  TempDir home_;
  TempDir dir_;
  // Initialised from dir_, so it must stay declared after it: members are initialised in
  // declaration order.
  std::string endpoints_ = dir_.path() + "/endpoints.json";
  std::unique_ptr<ScriptedHttpsServer> site_;
  std::unique_ptr<ScriptedHttpsServer> variations_;
};

json::Value parsed(std::string_view text) { return *json::parse_json_text(text); }

TEST_F(ChecksSession, RequestHeadBodyLimitAndRedirect) {
  auto answers = session({
      R"({"op":"check_request","host":"127.0.0.1","path":"/x","accept":"text/html"})",
      R"({"op":"check_request","host":"127.0.0.1","path":"/exact","max_bytes":10})",
      R"({"op":"check_request","host":"127.0.0.1","path":"/over","max_bytes":10})",
      R"({"op":"check_request","host":"127.0.0.1","path":"/moved"})",
  });
  ASSERT_EQ(answers[0].get("ok")->as_bool(), true);
  EXPECT_EQ(*answers[0].get("value")->get("body"), json::Value("x"));
  // Pins the exact bytes of the head, including header order. Host carries no port, unlike the
  // CONNECT request to a proxy.
  EXPECT_EQ(site_->requests().at(0),
            "GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept-Encoding: identity\r\nUser-Agent: Tarvel-Network-Check/1\r\n"
            "Accept: text/html\r\n\r\n");
  EXPECT_EQ(*answers[1].get("value")->get("body"), json::Value(std::string(10, 'e')));
  // A body over the limit is an error, not a shortened result: 10 bytes pass with max_bytes 10, 11
  // do not.
  EXPECT_EQ(answers[2], parsed(R"({"ok":false,"code":"Message","error":"检测服务响应超过限制。"})"));
  EXPECT_EQ(*answers[3].get("value")->get("status"), json::Value(302));
  EXPECT_EQ(*answers[3].get("value")->get("body"), json::Value("gone"));
  EXPECT_EQ(site_->requests().size(), 4u);  // the redirect was not followed
}

TEST_F(ChecksSession, ThroughConnectProxies) {
  ScriptedServer refusing({"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n\r\n"});
  ScriptedServer closing({""});
  auto tinyproxy = start_tinyproxy();
  ASSERT_TRUE(tinyproxy) << tinyproxy.error();
  auto through = [](std::uint16_t port) {
    return R"({"op":"check_request","host":"127.0.0.1","path":"/x","proxy":)" + std::to_string(port) + "}";
  };
  auto answers = session({through(refusing.port()), through(closing.port()), through(tinyproxy->port)});
  // A proxy's refusal is reported with its status line, under another code than a connection that
  // ends without a response.
  EXPECT_EQ(answers[0], parsed(R"({"ok":false,"code":"Other","error":"Tunnel connection failed: 407 Proxy Authentication Required"})"));
  EXPECT_EQ(answers[1], parsed(R"({"ok":false,"code":"ConnectionReset","error":"Remote end closed connection without response"})"));
  ASSERT_EQ(answers[2].get("ok")->as_bool(), true) << answers[2].get("error")->as_string();
  EXPECT_EQ(*answers[2].get("value")->get("body"), json::Value("x"));
  // Shows that the successful request really went through the proxy, since a direct connection
  // would return the same body.
  EXPECT_TRUE(tinyproxy->saw("CONNECT 127.0.0.1:" + port_text()));
  EXPECT_EQ(refusing.requests().at(0),
            "CONNECT 127.0.0.1:" + port_text() + " HTTP/1.1\r\nHost: 127.0.0.1:" + port_text() + "\r\n\r\n");
}

TEST_F(ChecksSession, BuiltInRootsDoNotTrustTheTestCa) {
  // Must come before session(), whose child gets the path of this file. The server still presents
  // a certificate from the test CA, so verification has to fail.
  write_endpoints(false);
  auto answers = session({R"({"op":"check_request","host":"127.0.0.1","path":"/x"})"});
  EXPECT_EQ(*answers[0].get("code"), json::Value("CertificateVerify"));
  // Only the start of the message is fixed; the reason after it may vary.
  EXPECT_TRUE(answers[0].get("error")->as_string().starts_with("certificate verify failed: "))
      << answers[0].get("error")->as_string();
}

TEST_F(ChecksSession, VariationsCountryJoinsEveryHeader) {
  auto answers = session({R"({"op":"chrome_variations_country"})"});
  // Header names match regardless of case and the values are joined in order of arrival. The 403
  // status is part of the result, not a failure.
  EXPECT_EQ(answers[0], parsed(R"({"ok":true,"value":{"status":403,"country":"US, CA"}})"));
}

TEST_F(ChecksSession, AnswerChecksAndCatalogLookups) {
  auto answers = session({
      R"({"op":"check_public_ip_value","text":"2606:4700:0:0:1:0:0:1"})",
      R"({"op":"check_public_ip_value","text":"::ffff:8.8.8.8"})",
      R"({"op":"check_public_ip_value","text":"008.8.8.8"})",
      R"({"op":"check_public_ip_value","text":"1.2.3.4.5"})",
      R"({"op":"check_country_code_value","text":" us "})",
      R"({"op":"check_country_code_value","text":"EU"})",
      R"({"op":"is_global_ip","text":"224.0.0.1"})",
      R"({"op":"service_catalog","lookup":"chrome_probe_countries"})",
      R"({"op":"service_catalog","lookup":"service_domains","id":"claude"})",
      R"({"op":"service_catalog","lookup":"catalog"})",
  });
  const json::Value refused_ip = parsed(R"({"ok":false,"code":"Message","error":"未返回有效公网 IP"})");
  // The address has two zero runs of equal length; the first is shortened to "::" and the second
  // stays written out.
  EXPECT_EQ(answers[0], parsed(R"({"ok":true,"value":"2606:4700::1:0:0:1"})"));
  // An IPv4-mapped IPv6 address is refused even though it wraps a public IPv4 address. Leading
  // zeros and a fifth part are refused with the same message.
  EXPECT_EQ(answers[1], refused_ip);
  EXPECT_EQ(answers[2], refused_ip);
  EXPECT_EQ(answers[3], refused_ip);
  // Surrounding spaces are removed and letters raised to upper case. Two letters alone are not
  // enough, as EU shows.
  EXPECT_EQ(answers[4], parsed(R"({"ok":true,"value":"US"})"));
  EXPECT_EQ(answers[5], parsed(R"({"ok":false,"code":"Message","error":"未返回有效地区码"})"));
  EXPECT_EQ(answers[6], parsed(R"({"ok":true,"value":true})"));
  const auto& codes = answers[7].get("value")->as_array();
  EXPECT_NE(std::find(codes.begin(), codes.end(), json::Value("XK")), codes.end());
  // The United Kingdom's ISO code is GB, so UK must not be listed.
  EXPECT_EQ(std::find(codes.begin(), codes.end(), json::Value("UK")), codes.end());
  // Points into answers, which must stay unchanged while it is used.
  const json::Value* claude = nullptr;
  for (const json::Value& entry : answers[9].get("value")->get("ai")->as_array()) {
    if (*entry.get("id") == json::Value("claude")) claude = &entry;
  }
  ASSERT_NE(claude, nullptr);
  // Compares two lookups with each other instead of a fixed list, so the domains can change
  // without touching this test.
  EXPECT_EQ(*answers[8].get("value"), *claude->get("domains"));
}

TEST_F(ChecksSession, MakersServiceAddressesAndRequests) {
  std::string base = "https://127.0.0.1:" + port_text();
  auto answers = session({
      R"({"op":"parse_service_url","url":"HTTPS://a.example/x?y#"})",
      R"({"op":"parse_service_url","url":"https://u@a.example/"})",
      R"({"op":"parse_service_url","url":"http://a.example/"})",
      R"({"op":"service_request_json","limit":100,"url":")" + base + R"(/missing"})",
      R"({"op":"service_request_json","limit":10,"url":")" + base + R"(/exact"})",
      R"({"op":"service_request_json","limit":9,"url":")" + base + R"(/exact"})",
      R"({"op":"service_request_json","limit":100,"url":")" + base + R"(/post","body":{"b":1,"a":"é"}})",
  });
  const json::Value refused =
      parsed(R"({"ok":false,"code":"action_refused","error":"服务地址必须为不带认证信息的 HTTPS URL。"})");
  // An accepted address yields null as its value. The scheme may be in upper case and an empty
  // fragment is allowed, while user information and plain http are refused.
  EXPECT_EQ(answers[0], parsed(R"({"ok":true,"value":null})"));
  EXPECT_EQ(answers[1], refused);
  EXPECT_EQ(answers[2], refused);
  // An HTTP error status is returned with its body like any other reply.
  EXPECT_EQ(answers[3], parsed(R"({"ok":true,"value":{"status":404,"body":"not here"}})"));
  EXPECT_EQ(*answers[4].get("value")->get("body"), json::Value(std::string(10, 'e')));
  // Here a body over the limit gives a null value with ok true, whereas check_request answers with
  // an error.
  EXPECT_EQ(answers[5], parsed(R"({"ok":true,"value":null})"));
  auto requests = site_->requests();
  // Parsing an address sends nothing, so only the four service requests arrive and index 3 is the
  // one with a body.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_NE(requests[3].find("\r\nUser-Agent: Tarvel/1\r\n"), std::string::npos) << requests[3];
  // The body is sent as compact JSON with sorted keys, b and a becoming a and b, and é as its two
  // UTF-8 bytes, not as an escape.
  EXPECT_TRUE(requests[3].ends_with("\r\n\r\n{\"a\":\"\xc3\xa9\",\"b\":1}")) << requests[3];
}

}  // namespace
}  // namespace tarvel::testing
