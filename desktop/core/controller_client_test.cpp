#include "desktop/core/controller_client.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/json/reader.h"
#include "common/sys/socket.h"
#include "tests/helpers/scripted_http_server.h"

namespace tarvel::core {
namespace {

using namespace std::chrono_literals;
using settings::ErrorCode;

using testing::ScriptedServer;

ControllerEndpoint endpoint_of(const ScriptedServer& server, std::string secret = "s3cret") {
  return {std::move(secret), server.port()};
}

TEST(ControllerClient, TheRequestHeadArrivesByteForByte) {
  ScriptedServer server({"HTTP/1.1 204 No Content\r\n\r\n", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"});
  auto empty = core_controller_request(endpoint_of(server, ""), "GET", "/version", 2);
  ASSERT_TRUE(empty) << empty.error().message;
  EXPECT_EQ(*empty, (ControllerReply{204, ""}));
  auto put = core_controller_request(endpoint_of(server), "PUT", "/proxies/组 1", 2, R"({"name": "x"})");
  ASSERT_TRUE(put);
  EXPECT_EQ(*put, (ControllerReply{200, "ok"}));
  std::string host = "Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n";
  EXPECT_EQ(server.requests(),
            (std::vector<std::string>{
                "GET /version HTTP/1.1\r\n" + host +
                    "Accept-Encoding: identity\r\nAuthorization: Bearer \r\nContent-Type: application/json\r\n"
                    "Content-Length: 0\r\nConnection: close\r\n\r\n",
                "PUT /proxies/组 1 HTTP/1.1\r\n" + host +
                    "Accept-Encoding: identity\r\nAuthorization: Bearer s3cret\r\nContent-Type: application/json\r\n"
                    "Content-Length: 13\r\nConnection: close\r\n\r\n{\"name\": \"x\"}"}));
}

TEST(ControllerClient, ReplyShapes) {
  struct Case {
    std::string reply;
    std::optional<ControllerReply> parsed;  // none: fails with `error`
    std::string_view error;
  } cases[] = {
      {"HTTP/1.1 204 No Content\r\nServer: x\r\n\r\n", ControllerReply{204, ""}, {}},
      {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabcd", std::nullopt, kReplyIncomplete},
      {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabcdefghijkl", ControllerReply{200, "abcdefghij"}, {}},
      {"HTTP/1.1 200 OK\r\ncontent-length: 9\r\nCONTENT-LENGTH: 2\r\n\r\nabc", ControllerReply{200, "ab"}, {}},
      {"HTTP/1.1 200 OK\r\nContent-Length: many\r\n\r\nabc", ControllerReply{200, "abc"}, {}},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n4;ext=1\r\nWiki\r\n5 ; x\r\npedia\r\n0\r\nT: 1\r\n\r\n",
       ControllerReply{200, "Wikipedia"}, {}},
      {"HTTP/1.1 200 OK\r\ntransfer-encoding: gzip, chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n", std::nullopt, kReplyMalformed},
      {"HTTP/1.1  200 OK\r\n\r\n", std::nullopt, kReplyMalformed},
      {"HTTP/1.1 +200 OK\r\n\r\n", ControllerReply{200, ""}, {}},
      {"HTTP/1.1 70000 OK\r\n\r\n", std::nullopt, kReplyMalformed},
      {"HTTP/\r\n\r\n", std::nullopt, kReplyMalformed},
      {"SPDY/1 200 OK\r\n\r\n", std::nullopt, kReplyMalformed},
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n", std::nullopt, kReplyIncomplete},
      {"", std::nullopt, kReplyIncomplete},
  };
  for (const auto& c : cases) {
    ScriptedServer server({c.reply});
    auto reply = core_controller_request(endpoint_of(server), "GET", "/x", 2);
    if (c.parsed) {
      ASSERT_TRUE(reply) << c.reply << ": " << reply.error().message;
      EXPECT_EQ(*reply, *c.parsed) << c.reply;
    } else {
      ASSERT_FALSE(reply) << c.reply;
      EXPECT_EQ(reply.error(), (AppError{ErrorCode::io_error, std::string(c.error)})) << c.reply;
    }
  }
}

// The system's error and its kind, not the socket layer's short wording.
TEST(ControllerClient, SocketFailuresAreTheSystemsErrors) {
  auto closed = sys::Listener::bind("127.0.0.1", 0);
  std::uint16_t port = closed->port();
  *closed = sys::Listener();
  auto refused = core_controller_request({"s", port}, "GET", "/", 1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), AppError::io(sys::IoError::os(ECONNREFUSED)));
  EXPECT_EQ(refused.error().message, "Connection refused (os error 111)");

  auto silent = sys::Listener::bind("127.0.0.1", 0);  // accepts (backlog) but never answers
  auto start = std::chrono::steady_clock::now();
  auto timed_out = core_controller_request({"s", silent->port()}, "GET", "/", 0.2);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error(), AppError::io(sys::IoError::of_kind(sys::IoErrorKind::TimedOut)));
  EXPECT_EQ(timed_out.error().code, ErrorCode::timeout);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(DecodeChunkedBody, SizesExtensionsAndBadSizeTexts) {
  struct Case {
    std::string body;
    std::expected<std::string, std::string> decoded;
  } cases[] = {
      {"3\r\nabc\r\n0\r\n\r\n", "abc"},
      {"+3\r\nabc\r\n", "abc"},
      {"A\r\n0123456789\r\n\r\n", "0123456789"},
      {"5\r\nab", "ab"},                       // the input ends inside the chunk
      {"2\r\nab\r\n\r\n9\r\nignored\r\n", "ab"},  // an empty size line ends the body
      {"1;a=\"b\"\r\nx\r\n00\r\n", "x"},
      {"zz\r\nab\r\n", std::unexpected("invalid literal for int() with base 16: \"zz\"")},
      {"-1\r\nab\r\n", std::unexpected("invalid literal for int() with base 16: \"-1\"")},
      {"+\r\n", std::unexpected("invalid literal for int() with base 16: \"+\"")},
      {"1\"\\\r\n", std::unexpected("invalid literal for int() with base 16: \"1\\\"\\\\\"")},
      {"10000000000000000\r\n", std::unexpected("invalid literal for int() with base 16: \"10000000000000000\"")},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_chunked_body(c.body), c.decoded) << c.body;
}

struct FakeSession : settings::ServiceSessionCalls {
  std::expected<json::Value, AppError> reply;
  std::string op;
  json::Object payload;
  explicit FakeSession(std::expected<json::Value, AppError> r) : reply(std::move(r)) {}
  std::expected<json::Value, AppError> session_request(std::string_view o, const json::Object& p) override {
    op = std::string(o);
    payload = p;
    return reply;
  }
};

TEST(ControllerClient, ThroughTheServiceSession) {
  struct Case {
    const char* reply;
    std::optional<ControllerReply> parsed;
  } cases[] = {
      {R"([200, "{}"])", ControllerReply{200, "{}"}},
      {R"([65535, ""])", ControllerReply{65535, ""}},
      {R"([65536, ""])", std::nullopt},
      {R"([-1, ""])", std::nullopt},
      {R"([200.0, ""])", std::nullopt},
      {R"([200, "", 1])", std::nullopt},
      {R"([200, null])", std::nullopt},
      {R"({"status": 200, "body": ""})", std::nullopt},
  };
  for (const auto& c : cases) {
    auto session = std::make_shared<FakeSession>(*json::parse_json_text(c.reply));
    auto reply = core_controller_request({"s", ControllerEndpoint::Session(session)}, "GET", "/version", 1);
    EXPECT_EQ(session->op, "controller");
    if (c.parsed) {
      ASSERT_TRUE(reply) << c.reply;
      EXPECT_EQ(*reply, *c.parsed);
    } else {
      ASSERT_FALSE(reply) << c.reply;
      EXPECT_EQ(reply.error(), AppError::internal(std::string(kServiceReplyMalformed)));
    }
  }
  auto session = std::make_shared<FakeSession>(*json::parse_json_text(R"([204, ""])"));
  ControllerEndpoint via{"s", ControllerEndpoint::Session(session)};
  ASSERT_TRUE(core_controller_request(via, "PATCH", "/configs", 2, R"({"a":1})"));
  EXPECT_EQ(json::Value(session->payload), *json::parse_json_text(R"({"method": "PATCH", "path": "/configs", "body": "{\"a\":1}"})"));
  ASSERT_TRUE(core_controller_request(via, "GET", "/x", 2));
  EXPECT_EQ(json::Value(session->payload), *json::parse_json_text(R"({"method": "GET", "path": "/x", "body": null})"));
  // A failure of the service call comes back as it is.
  auto failing = std::make_shared<FakeSession>(std::unexpected(AppError::refused("TUN 服务会话已结束。")));
  EXPECT_EQ(core_controller_request({"s", ControllerEndpoint::Session(failing)}, "GET", "/", 1).error(),
            AppError::refused("TUN 服务会话已结束。"));
}

std::string reply_with(int status, std::string_view body) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         std::string(body);
}

TEST(TestRouteDelay, PathAndReplies) {
  struct Case {
    std::string reply;
    std::expected<std::uint64_t, AppError> result;
  } cases[] = {
      {reply_with(200, R"({"delay": 123})"), 123},
      {reply_with(200, R"({"delay": 0})"), 0},
      {reply_with(200, R"({"delay": 1.5})"), std::unexpected(AppError::refused(std::string(kNoDelay)))},
      {reply_with(200, R"({"delay": -1})"), std::unexpected(AppError::refused(std::string(kNoDelay)))},
      {reply_with(200, R"([1])"), std::unexpected(AppError::refused(std::string(kNoDelay)))},
      {reply_with(503, R"({"delay": 5})"), std::unexpected(AppError::refused(std::string(kNoDelay)))},
      {reply_with(504, ""), std::unexpected(AppError{ErrorCode::timeout, std::string(kDelayTimeout)})},
  };
  for (const auto& c : cases) {
    ScriptedServer server({c.reply});
    EXPECT_EQ(test_route_delay(endpoint_of(server), "节点 a/b", "http://h/p?q=1 2"), c.result) << c.reply;
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_TRUE(server.requests()[0].starts_with(
        "GET /proxies/%E8%8A%82%E7%82%B9%20a%2Fb/delay?url=http%3A%2F%2Fh%2Fp%3Fq%3D1+2&timeout=5000&expected=204 HTTP/1.1\r\n"))
        << server.requests()[0];
  }
  ScriptedServer bad({reply_with(200, "{oops")});
  auto parsed = test_route_delay(endpoint_of(bad), "p", "http://h/");
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().code, ErrorCode::invalid_json);
}

TEST(SelectProxy, BodyPathAndOutcomes) {
  ScriptedServer server({reply_with(204, ""), reply_with(200, ""), reply_with(400, "no")});
  EXPECT_TRUE(select_proxy(endpoint_of(server), "tarvel 组", "节点\"1"));
  EXPECT_TRUE(select_proxy(endpoint_of(server), "g", "m"));
  EXPECT_EQ(select_proxy(endpoint_of(server), "g", "m").error(), AppError::refused(std::string(kSelectRefused)));
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_TRUE(requests[0].starts_with("PUT /proxies/tarvel 组 HTTP/1.1\r\n")) << requests[0];
  EXPECT_TRUE(requests[0].ends_with("\r\n\r\n{\"name\": \"\\u8282\\u70b9\\\"1\"}")) << requests[0];

  auto closed = sys::Listener::bind("127.0.0.1", 0);
  std::uint16_t port = closed->port();
  *closed = sys::Listener();
  EXPECT_EQ(select_proxy({"s", port}, "g", "m").error(), AppError::refused(std::string(kSelectUnreachable)));
  ScriptedServer garbled({"garbage\r\n\r\n"});
  EXPECT_EQ(select_proxy(endpoint_of(garbled), "g", "m").error(), AppError::refused(std::string(kSelectUnreachable)));
}

}  // namespace
}  // namespace tarvel::core
