#include "testcore/http_request.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvel::testcore {
namespace {

using State = RequestParse::State;

TEST(HttpRequest, DecodesPathSegmentsAndFormQuery) {
  struct Case {
    const char* target;
    std::vector<std::string> segments;
    std::vector<std::pair<std::string, std::string>> query;
  } cases[] = {
      {"/version", {"version"}, {}},
      {"/proxies/a%20b%2Fc", {"proxies", "a b/c"}, {}},
      {"/proxies/a+b", {"proxies", "a+b"}, {}},
      {"/proxies/%E4%B8%AD%E6%96%87/delay", {"proxies", "中文", "delay"}, {}},
      {"/proxies/x/delay?url=http%3A%2F%2Fh%2Fa%26b+c&timeout=5000&expected=204",
       {"proxies", "x", "delay"},
       {{"url", "http://h/a&b c"}, {"timeout", "5000"}, {"expected", "204"}}},
      {"/connections/", {"connections", ""}, {}},
      {"/?a&b=&=c", {}, {{"a", ""}, {"b", ""}, {"", "c"}}},
  };
  for (const auto& c : cases) {
    std::string raw = std::string("GET ") + c.target + " HTTP/1.1\r\nHost: x\r\n\r\n";
    auto r = parse_http_request(raw);
    ASSERT_EQ(r.state, State::Done) << c.target << " " << r.error;
    EXPECT_EQ(r.request.segments, c.segments) << c.target;
    EXPECT_EQ(r.request.query, c.query) << c.target;
    EXPECT_EQ(r.consumed, raw.size());
  }
}

TEST(HttpRequest, RefusesBadRequestsWithTheirStatus) {
  struct Case {
    std::string raw;
    int status;
  } cases[] = {
      {"GET /proxies/%FF HTTP/1.1\r\n\r\n", 400},          // not UTF-8 once decoded
      {"GET /proxies/%G1 HTTP/1.1\r\n\r\n", 400},          // broken escape
      {"GET /proxies/%4 HTTP/1.1\r\n\r\n", 400},
      {"GET /x?url=%ZZ HTTP/1.1\r\n\r\n", 400},
      {"GET  /x HTTP/1.1\r\n\r\n", 400},                   // two spaces
      {"GET x HTTP/1.1\r\n\r\n", 400},                     // not origin form
      {"GET /x HTTP/2.0\r\n\r\n", 505},
      {"GET /x HTTP/1.1\r\nBad Header\r\n\r\n", 400},
      {"GET /x HTTP/1.1\r\n: v\r\n\r\n", 400},
      {"PUT /x HTTP/1.1\r\nContent-Length: -1\r\n\r\n", 400},
      {"PUT /x HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", 400},
      {"PUT /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", 501},
      {"PUT /x HTTP/1.1\r\nContent-Length: 99999999999\r\n\r\n", 413},
      {std::string("\x16\x03\x01\x02", 4), 400},            // a TLS hello fails at once
      {"GET /x HTTP/1.1\r\nX: " + std::string(70000, 'a'), 431},
  };
  for (const auto& c : cases) {
    auto r = parse_http_request(c.raw);
    ASSERT_EQ(r.state, State::Error) << c.raw.substr(0, 60);
    EXPECT_EQ(r.status, c.status) << c.raw.substr(0, 60);
  }
}

TEST(HttpRequest, WaitsForTheWholeBodyAndLeavesPipelinedBytes) {
  std::string first = "PUT /proxies/g HTTP/1.1\r\nContent-Length: 15\r\n\r\n";
  auto partial = parse_http_request(first + "{\"name\":");
  EXPECT_EQ(partial.state, State::NeedMore);
  EXPECT_EQ(partial.wanted, first.size() + 15);
  std::string both = first + "{\"name\": \"abc\"}" + "GET /version HTTP/1.1\r\n\r\n";
  auto r = parse_http_request(both);
  ASSERT_EQ(r.state, State::Done);
  EXPECT_EQ(r.request.body, "{\"name\": \"abc\"}");
  EXPECT_EQ(r.consumed, first.size() + 15);
  auto second = parse_http_request(std::string_view(both).substr(r.consumed));
  ASSERT_EQ(second.state, State::Done);
  EXPECT_EQ(second.request.segments, std::vector<std::string>{"version"});
  EXPECT_EQ(parse_http_request("GET /version HTTP/1.1\r\nHost").state, State::NeedMore);
}

TEST(HttpRequest, ConnectionHeaderDecidesKeepAlive) {
  struct Case {
    const char* raw;
    bool keep_alive;
  } cases[] = {
      {"GET / HTTP/1.1\r\n\r\n", true},
      {"GET / HTTP/1.1\r\nConnection: close\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nconnection: Upgrade, Close\r\n\r\n", false},
      {"GET / HTTP/1.0\r\n\r\n", false},
      {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true},
  };
  for (const auto& c : cases) {
    auto r = parse_http_request(c.raw);
    ASSERT_EQ(r.state, State::Done) << c.raw;
    EXPECT_EQ(r.request.keep_alive, c.keep_alive) << c.raw;
  }
}

TEST(HttpRequest, HeadersAreFoundByLowerCaseName) {
  auto r = parse_http_request("GET / HTTP/1.1\r\nAuthorization:   Bearer s3 \r\n\r\n");
  ASSERT_EQ(r.state, State::Done);
  ASSERT_NE(r.request.header("authorization"), nullptr);
  EXPECT_EQ(*r.request.header("authorization"), "Bearer s3");
}

TEST(HttpResponse, RendersLengthAndClose) {
  EXPECT_EQ(render_response(message_response(401, "Unauthorized"), true),
            "HTTP/1.1 401 Unauthorized\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: 26\r\n"
            "Connection: close\r\n\r\n{\"message\":\"Unauthorized\"}");
  EXPECT_EQ(render_response(HttpResponse{204, {}}, false), "HTTP/1.1 204 No Content\r\n\r\n");
}

}  // namespace
}  // namespace tarvel::testcore
