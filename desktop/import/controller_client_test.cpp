/*
 * Runs the controller client against real local sockets and checks both the exact bytes sent and
 * the way each reply or failure comes back. Scripted servers hand out prepared replies, one per
 * request, and record the requests; where a peer must stay silent or listen on IPv6, a test runs
 * its own listener in a thread. Such threads are joined before the first assertion on the result,
 * since a failed ASSERT leaves the function and destroying a running std::thread ends the program.
 */
#include "desktop/import/controller_client.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

#include "desktop/import/unix_test_server.h"
#include "tests/helpers/child_process.h"
#include "tests/helpers/core_process.h"
#include "tests/helpers/scripted_http_server.h"

namespace tarvel::imports {
namespace {

constexpr std::string_view kVersion = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n{\"version\":\"1\"}";

// Leaves pipe_path empty, which makes the client use TCP, and gives each result a lock of its own.
ProxySoftware tcp_software(std::string address, std::string secret = "") {
  ProxySoftware software;
  software.address.tcp = std::move(address);
  software.secret = std::move(secret);
  return software;
}

TEST(ControllerClient, WritesTheRequestBytesOfEachTransport) {
  // The non-ASCII letter shows that the JSON keeps it as UTF-8 and that Content-Length counts
  // bytes: é counts as two.
  const json::Value body = json::Object{{"path", ""}, {"payload", "é"}};
  const std::string body_text = R"({"path": "", "payload": "é"})";
  {
    tarvel::testing::ScriptedServer server({std::string(kVersion), std::string(kVersion), std::string(kVersion)});
    const std::string port = std::to_string(server.port());
    ASSERT_TRUE(controller_request(tcp_software(":" + port), "GET", "/version", std::nullopt, 5));
    ASSERT_TRUE(controller_request(tcp_software("127.0.0.1:" + port, "k"), "PUT", "/configs?force=false", body, 5));
    // Brackets around an IPv4 host are dropped, and the port text is trimmed and loses its "+";
    // the Host line expected below shows neither.
    ASSERT_TRUE(controller_request(tcp_software("[127.0.0.1]: +" + port), "GET", "/rules", std::nullopt, 5));
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    // Over TCP a GET without a body still announces a length of 0, and an empty secret still sends
    // the Authorization line.
    EXPECT_EQ(requests[0], "GET /version HTTP/1.1\r\nHost: 127.0.0.1:" + port +
                               "\r\nAccept-Encoding: identity\r\nAuthorization: Bearer \r\nContent-Length: 0\r\n"
                               "Connection: close\r\n\r\n");
    EXPECT_EQ(requests[1], "PUT /configs?force=false HTTP/1.1\r\nHost: 127.0.0.1:" + port +
                               "\r\nAccept-Encoding: identity\r\nAuthorization: Bearer k\r\n"
                               "Content-Type: application/json\r\nContent-Length: " +
                               std::to_string(body_text.size()) + "\r\nConnection: close\r\n\r\n" + body_text);
    EXPECT_NE(requests[2].find("\r\nHost: 127.0.0.1:" + port + "\r\n"), std::string::npos) << requests[2];
  }
  tarvel::testing::TempDir dir;
  test_servers::UnixScriptedServer pipe(dir.path() + "/verge-mihomo", {std::string(kVersion), std::string(kVersion)});
  ASSERT_TRUE(pipe.listening());
  ProxySoftware software;
  // Both addresses are set; the pipe must win, and nothing needs to listen on the TCP one.
  software.address = {dir.path() + "/verge-mihomo", "127.0.0.1:1"};
  software.secret = "s";
  ASSERT_TRUE(controller_request(software, "GET", "/version", std::nullopt, 5));
  ASSERT_TRUE(controller_request(software, "PATCH", "/configs", json::Value(json::Object{{"mode", "rule"}}), 5));
  auto requests = pipe.requests();
  ASSERT_EQ(requests.size(), 2u);
  // Unlike TCP, the pipe request names localhost, sends no Accept-Encoding and leaves out the
  // length when there is no body.
  EXPECT_EQ(requests[0], "GET /version HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer s\r\nConnection: close\r\n\r\n");
  // The body has 16 bytes because the JSON text has a space after the colon.
  EXPECT_EQ(requests[1],
            "PATCH /configs HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer s\r\n"
            "Content-Type: application/json\r\nContent-Length: 16\r\nConnection: close\r\n\r\n{\"mode\": \"rule\"}");
}

TEST(ControllerClient, BracketsAnIpv6HostInTheHostHeader) {
  auto listener = sys::Listener::bind("::1", 0);
  if (!listener) GTEST_SKIP() << "no IPv6 loopback";
  // Filled by the server thread and read here only after the join, so it needs no lock.
  std::string request;
  std::thread server([&] {
    auto client = listener->accept(sys::deadline_in(std::chrono::seconds(5)));
    if (!client) return;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      auto n = client->read_some(buffer, sizeof buffer, sys::deadline_in(std::chrono::seconds(5)));
      if (!n || *n == 0) break;
      request.append(buffer, *n);
    }
    (void)client->write_all(kVersion, sys::deadline_in(std::chrono::seconds(5)));
  });
  auto reply = controller_request(tcp_software("[::1]:" + std::to_string(listener->port())), "GET", "/version",
                                  std::nullopt, 5);
  server.join();
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_NE(request.find("\r\nHost: [::1]:" + std::to_string(listener->port()) + "\r\n"), std::string::npos) << request;
}

TEST(ControllerClient, ReadsRepliesAndNamesTheirFailures) {
  // Rows with an empty error expect success and compare status and body; the others compare only
  // the error text. Row four announces 99 bytes but sends five, and the body is expected as it
  // came. In the last row the body alone fills the limit, so the head pushes the reply over it.
  const struct {
    std::string reply;
    std::uint16_t status;
    std::string body;
    std::string error;
  } cases[] = {
      {"SSH-2.0-OpenSSH_9.2\r\n", 0, "", ""},
      {"HTTP/1.1 204 No Content\r\n\r\n", 204, "", ""},
      {"HTTP/1.1 200 OK\r\nTRANSFER-ENCODING: Chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n", 200, "{}", ""},
      {"HTTP/1.1 503 Busy\r\nContent-Length: 99\r\n\r\nshort", 503, "short", ""},
      {"HTTP/1.1 200\r\nX-A: b\r\n\r\n", 0, "", "invalid literal for int() with base 10: '200\r\nX-A:'"},
      {"HTTP/1.1 401 Unauthorized\r\n\r\n", 0, "", "Clash 控制接口拒绝访问（密钥不匹配）。"},
      {"HTTP/1.1 200 OK\r\n\r\n" + std::string(kControllerReplyLimit, 'x'), 0, "", "Clash 控制接口响应过大。"},
  };
  for (const auto& c : cases) {
    tarvel::testing::ScriptedServer server({c.reply});
    auto reply = controller_request(tcp_software("127.0.0.1:" + std::to_string(server.port())), "GET", "/", std::nullopt, 10);
    if (c.error.empty()) {
      ASSERT_TRUE(reply) << reply.error().message;
      EXPECT_EQ(reply->status, c.status) << c.reply;
      EXPECT_EQ(reply->body, c.body) << c.reply;
    } else {
      // Only the first 40 characters are printed, as one row's reply is over 16 MiB.
      ASSERT_FALSE(reply) << c.reply.substr(0, 40);
      EXPECT_EQ(reply.error().message, c.error);
    }
  }
  // The table compares only texts; this checks that a 401 also carries the permission_denied code.
  tarvel::testing::ScriptedServer denied({"HTTP/1.1 401 Unauthorized\r\n\r\n"});
  auto reply = controller_request(tcp_software("127.0.0.1:" + std::to_string(denied.port())), "GET", "/", std::nullopt, 5);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().code, settings::ErrorCode::permission_denied);
}

// A refused connection is the system's error; a peer that never answers runs the receive
// into its time-out inside the read, which is the system's time-out, not the deadline's text.
TEST(ControllerClient, SocketFailuresKeepTheSystemsError) {
  const std::string refused_at = "127.0.0.1:" + std::to_string(tarvel::testing::free_port());
  auto refused = controller_request(tcp_software(refused_at), "GET", "/version", std::nullopt, 2);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, sys::IoError::os(ECONNREFUSED).text());
  EXPECT_EQ(refused.error().code, settings::ErrorCode::io_error);

  auto silent = sys::Listener::bind("127.0.0.1", 0);
  ASSERT_TRUE(silent);
  std::thread server([&] {
    // Far longer than the client's 0.5 seconds, so the client is the side that gives up.
    auto client = silent->accept(sys::deadline_in(std::chrono::seconds(30)));
    if (!client) return;
    char buffer[4096];
    // Holds the connection open without answering until the client gives up.
    while (true) {
      auto n = client->read_some(buffer, sizeof buffer, sys::deadline_in(std::chrono::seconds(30)));
      if (!n || *n == 0) break;
    }
  });
  auto quiet = controller_request(tcp_software("127.0.0.1:" + std::to_string(silent->port())), "GET", "/version",
                                  std::nullopt, 0.5);
  server.join();
  ASSERT_FALSE(quiet);
  // Both time-outs share the timeout code, so only the text tells this one from the deadline's.
  EXPECT_EQ(quiet.error().message, sys::IoError::of_kind(sys::IoErrorKind::TimedOut).text());
  EXPECT_EQ(quiet.error().code, settings::ErrorCode::timeout);
}

// Failure comes from the port text alone. 70000 exceeds 16 bits, and an address without a colon is
// taken as a port from end to end.
TEST(ControllerClient, RefusesABadPortWithoutConnecting) {
  const struct {
    std::string address;
    std::string error;
  } cases[] = {{"127.0.0.1:abc", "invalid literal for int() with base 10: 'abc'"},
               {"127.0.0.1:70000", "invalid literal for int() with base 10: '70000'"},
               {"127.0.0.1", "invalid literal for int() with base 10: '127.0.0.1'"}};
  for (const auto& c : cases) {
    auto reply = controller_request(tcp_software(c.address), "GET", "/version", std::nullopt, 2);
    ASSERT_FALSE(reply) << c.address;
    EXPECT_EQ(reply.error().message, c.error);
  }
}

TEST(ControllerClient, WaitingForAnotherRequestCountsAgainstTheDeadline) {
  ProxySoftware software = tcp_software("127.0.0.1:1");
  // Copying the struct copies the shared pointer, so both objects name the same mutex.
  ProxySoftware copy = software;
  std::unique_lock held(*software.lock);
  auto started = std::chrono::steady_clock::now();
  auto reply = controller_request(copy, "GET", "/version", std::nullopt, 0.3);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().message, "等待 Clash 控制接口超时。");
  EXPECT_EQ(reply.error().code, settings::ErrorCode::timeout);
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(250));
  held.unlock();
  // A separate location has a lock of its own.
  auto other = controller_request(tcp_software("127.0.0.1:abc"), "GET", "/", std::nullopt, 0.3);
  // The port is parsed only after the lock is taken, so this text shows that the request got past
  // the lock.
  EXPECT_EQ(other.error().message, "invalid literal for int() with base 10: 'abc'");
}

TEST(ControllerClient, PutConfigWordsTheRefusal) {
  // 50 characters over the cut of 200, so the expected text is shorter than the message sent.
  const std::string long_message(250, 'm');
  const struct {
    std::string reply;
    std::string error;  // empty: success
  } cases[] = {
      {"HTTP/1.1 204 No Content\r\n\r\n", ""},
      {"HTTP/1.1 200 OK\r\n\r\n", ""},
      {"HTTP/1.1 400 Bad Request\r\n\r\n{\"message\": \"" + long_message + "\"}",
       "代理软件拒绝了新的配置：" + long_message.substr(0, 200)},
      {"HTTP/1.1 400 Bad Request\r\n\r\n{\"message\": \"\"}", "代理软件拒绝了新的配置：HTTP 400"},
      {"HTTP/1.1 500 Oops\r\n\r\n<html>x</html>", "代理软件拒绝了新的配置：HTTP 500"},
  };
  for (const auto& c : cases) {
    tarvel::testing::ScriptedServer server({c.reply});
    auto put = controller_put_config(tcp_software("127.0.0.1:" + std::to_string(server.port())), "mode: rule\n");
    // Success is mapped to an empty string, so one comparison covers both kinds of row.
    EXPECT_EQ(put ? std::string() : put.error().message, c.error) << c.reply;
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    // The line break of the configuration must arrive as the two characters \n inside the JSON
    // string.
    EXPECT_TRUE(requests[0].ends_with(R"({"path": "", "payload": "mode: rule\n"})")) << requests[0];
  }
}

TEST(ControllerClient, ProbesAndDecodes) {
  // A version of null counts as an answer because the member exists; an array holding the word
  // does not, nor does a banner that is not HTTP.
  const struct {
    std::string reply;
    bool answers;
  } cases[] = {{std::string(kVersion), true},
               {"HTTP/1.1 200 OK\r\n\r\n{\"version\": null}", true},
               {"HTTP/1.1 200 OK\r\n\r\n{\"meta\": true}", false},
               {"HTTP/1.1 200 OK\r\n\r\n[\"version\"]", false},
               {"SSH-2.0-x\r\n", false},
               {"HTTP/1.1 401 Unauthorized\r\n\r\n", false}};
  for (const auto& c : cases) {
    tarvel::testing::ScriptedServer server({c.reply});
    EXPECT_EQ(probe_controller(tcp_software("127.0.0.1:" + std::to_string(server.port()))), c.answers) << c.reply;
  }
  // A replacement character really present in the body must pass through unchanged.
  EXPECT_EQ(decode_controller_text("中文 \xEF\xBF\xBD").value(), "中文 \xEF\xBF\xBD");
  // The literal is split because \xFFc would be read as one hex escape. Two good bytes precede the
  // bad one, hence position 2.
  auto bad = decode_controller_text("ab\xFF" "c");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "'utf-8' codec can't decode byte at position 2: invalid utf-8");
}

}  // namespace
}  // namespace tarvel::imports
