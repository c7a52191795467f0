/*
 * Checks the address rules against a table, then sends real requests over TLS to a scripted server
 * on the loopback address. The fixture makes a certificate authority, writes its path into an
 * endpoints file and names that file in the environment before the tests run, so the client
 * accepts the server's certificate. One server serves the whole suite and its request log grows
 * from test to test, so the tests look at the last entry or at the difference in count.
 */
#include "desktop/service_client/service_client.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include <zlib.h>

#include "common/json/reader.h"
#include "tests/helpers/scripted_http_server.h"
#include "tests/helpers/scripted_https_server.h"

namespace tarvel::service_client {
namespace {

TEST(ParseServiceUrl, OnlyHttpsWithAHostAndNoCredentialsOrFragment) {
  const std::pair<const char*, bool> cases[] = {
      {"https://a.example/x", true},
      {"HTTPS://a.example/x?y#", true},
      {"  https://a.example/", true},
      {"ht\ttps://a.ex\nample/", true},
      {"https://@a.example/", true},
      {"https://a.example:notaport/p?q=1", true},
      {"https://[::1]:8443/", true},
      {"https://u@a.example/", false},
      {"https://:p@a.example/", false},
      {"https://u:p@a.example/", false},
      {"http://a.example/", false},
      {"https:a.example/", false},
      {"https://a.example/#frag", false},
      {"https://[::1/", false},
      {"https:///path", false},
      {"a.example", false},
      {"", false},
  };
  for (const auto& [url, accepted] : cases) {
    auto got = parse_service_url(url);
    EXPECT_EQ(got.has_value(), accepted) << url;
    if (!got) {
      EXPECT_EQ(got.error().code, settings::ErrorCode::action_refused);
      // Written out instead of taken from kServiceUrlRefused, so a change to the constant's text
      // fails here.
      EXPECT_EQ(got.error().message, "服务地址必须为不带认证信息的 HTTPS URL。");
    }
  }
}

std::string gzip(const std::string& text) {
  z_stream z{};
  // The window argument 31 is 15 bits plus 16, which makes zlib write a gzip header and trailer in
  // place of its own.
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  // Room for the whole result, so a single deflate call with Z_FINISH can complete without a loop;
  // the string is cut to the real length afterwards.
  std::string out(deflateBound(&z, text.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// One stand-in for the process: its CA becomes the client's root set through the test file.
class ServiceRequest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The server is built from the authority, so the authority comes first here and is deleted
    // after the server in TearDownTestSuite.
    ca_ = new testing::TestCa();
    dir_ = new testing::TempDir();
    server_ = new testing::ScriptedHttpsServer(*ca_, "127.0.0.1", 0, [](const std::string& request) {
      // The space after the path ends the match there: "/missing2" would fall through to the plain
      // "{}" answer.
      if (request.starts_with("GET /missing ")) return testing::http_reply(404, "no such page");
      if (request.starts_with("GET /moved ")) return testing::http_reply(302, "moved", "Location: /else\r\n");
      if (request.starts_with("GET /ten ")) return testing::http_reply(200, "0123456789");
      if (request.starts_with("GET /gzip ")) return testing::http_reply(200, gzip("{\"packed\":true}"), "Content-Encoding: gzip\r\n");
      return testing::http_reply(200, "{}");
    });
    std::string file = dir_->path() + "/endpoints.json";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the variable names it.
    std::ofstream(file) << "{\"tls_ca_file\": \"" << ca_->ca_file() << "\"}";
    ::setenv("TARVEL_TEST_ENDPOINTS", file.c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete server_;
    delete dir_;
    delete ca_;
  }
  static std::string url(std::string_view path) {
    // The server was started with port 0, so the system chose the port and the address must ask
    // for it.
    return "https://127.0.0.1:" + std::to_string(server_->port()) + std::string(path);
  }
  static inline testing::TestCa* ca_ = nullptr;
  static inline testing::TempDir* dir_ = nullptr;
  static inline testing::ScriptedHttpsServer* server_ = nullptr;
};

TEST_F(ServiceRequest, StatusesComeBackUnjudgedAndUnfollowed) {
  auto missing = service_request_json(url("/missing"), std::nullopt, 100);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "no such page");
  // Taken just before the call: exactly one more request afterwards shows that the Location header
  // was not followed.
  std::size_t before = server_->requests().size();
  auto moved = service_request_json(url("/moved"), std::nullopt, 100);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->status, 302);
  EXPECT_EQ(server_->requests().size(), before + 1);
  const std::string get = server_->requests().back();
  EXPECT_NE(get.find("\r\nContent-Type: application/json\r\n"), std::string::npos) << get;
  EXPECT_TRUE(get.ends_with("\r\n\r\n")) << get;  // no body on a GET
}

TEST_F(ServiceRequest, BodyLimitIsExact) {
  auto exact = service_request_json(url("/ten"), std::nullopt, 10);
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->body, "0123456789");
  // One byte too many gives no answer at all, not a body cut to nine bytes.
  EXPECT_FALSE(service_request_json(url("/ten"), std::nullopt, 9));
}

TEST_F(ServiceRequest, GzipAnswersAreUnpackedBeforeTheLimit) {
  // The unpacked text is exactly 15 bytes. The gzip header and trailer alone take 18, so passing
  // at 15 and failing at 14 shows that the unpacked size is what counts.
  auto got = service_request_json(url("/gzip"), std::nullopt, 15);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->body, "{\"packed\":true}");
  EXPECT_NE(server_->requests().back().find("Accept-Encoding: gzip"), std::string::npos);
  EXPECT_FALSE(service_request_json(url("/gzip"), std::nullopt, 14));
}

TEST_F(ServiceRequest, BodyIsCompactSortedUtf8) {
  // The keys arrive as b, a and must leave as a, b; "é" must leave as the two bytes C3 A9, not as
  // an escape.
  auto body = json::parse_json_text(R"({"b":1,"a":"é"})");
  ASSERT_TRUE(body);
  ASSERT_TRUE(service_request_json(url("/post"), *body, 100));
  const std::string post = server_->requests().back();
  EXPECT_TRUE(post.starts_with("POST /post HTTP/1.1\r\n")) << post;
  EXPECT_NE(post.find("\r\nUser-Agent: Tarvel/1\r\n"), std::string::npos) << post;
  EXPECT_NE(post.find("\r\nContent-Type: application/json\r\n"), std::string::npos) << post;
  EXPECT_TRUE(post.ends_with("\r\n\r\n{\"a\":\"\xc3\xa9\",\"b\":1}")) << post;
}

TEST_F(ServiceRequest, OnlyHttpsIsEverSpoken) {
  // A plain HTTP server that would answer: libcurl must not even ask it.
  testing::ScriptedServer plain({testing::http_reply(200, "plain")});
  EXPECT_FALSE(service_request_json("http://127.0.0.1:" + std::to_string(plain.port()) + "/", std::nullopt, 100));
  EXPECT_TRUE(plain.requests().empty());
  // A name the test roots do not cover fails the TLS check.
  EXPECT_FALSE(service_request_json("https://127.0.0.10:" + std::to_string(server_->port()) + "/", std::nullopt, 100));
}

}  // namespace
}  // namespace tarvel::service_client
