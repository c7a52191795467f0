#include "probe/http_client.h"

#include <gtest/gtest.h>

#include "probe/scripted_server_test.h"

namespace probe {
namespace {

using namespace std::chrono_literals;
using testing::scriptedServer;

TEST(ChunkedPrefix, KeepsTheFirstBytesUpToTheLimit) {
  struct Case {
    const char* what;
    std::string raw;
    std::size_t limit;
    std::optional<std::pair<std::string, bool>> expected;
  } cases[] = {
      {"whole body", "3\r\nabc\r\n2;ext=1\r\nde\r\n0\r\n\r\n", 128, std::pair{std::string("abcde"), true}},
      {"cut at the limit", "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", 4, std::pair{std::string("abcd"), true}},
      {"more to come", "3\r\nabc\r\n2\r\nd", 128, std::pair{std::string("abcd"), false}},
      {"size line not complete", "3\r\nabc\r\n", 128, std::pair{std::string("abc"), false}},
      {"upper-case size", "A\r\n0123456789\r\n0\r\n\r\n", 128, std::pair{std::string("0123456789"), true}},
      {"not hexadecimal", "x\r\nabc\r\n", 128, std::nullopt},
      {"chunk not ended by CR LF", "3\r\nabcX\r\n0\r\n\r\n", 128, std::nullopt},
      {"endless size line", std::string(2000, '1'), 128, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(chunkedPrefix(c.raw, c.limit), c.expected) << c.what;
}

TEST(ParseResponseHead, ReadsStatusLengthAndFraming) {
  auto head = parseResponseHead("HTTP/1.1 200 OK\r\ncontent-LENGTH:  12 \r\nConnection: Close");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->contentLength, 12);
  EXPECT_TRUE(head->close);
  auto chunked = parseResponseHead("HTTP/1.0 504 Gateway Timeout\r\nTransfer-Encoding: chunked");
  ASSERT_TRUE(chunked);
  EXPECT_TRUE(chunked->chunked);
  EXPECT_TRUE(chunked->close);  // HTTP/1.0 closes unless told otherwise
  for (const char* bad : {"HTTP/1.1 20 OK", "HTTP/2 200 OK", "SSH-2.0-x", "HTTP/1.1 200 OK\r\nContent-Length: -1"}) {
    EXPECT_FALSE(parseResponseHead(bad)) << bad;
  }
}

TEST(HttpClient, ReusesKeptConnectionsAndRetriesOneTheServerClosed) {
  std::atomic<int> served{0};
  scriptedServer server([&](const std::string&) {
    int n = ++served;
    // Every second answer closes its connection behind it.
    return std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n") + (n % 2 == 0 ? "Connection: close\r\n" : "") +
           "\r\nok";
  });
  httpClient client("127.0.0.1", server.port(), 256, 12s);
  context ctx;
  for (int i = 0; i < 6; ++i) {
    auto r = client.get(ctx, "/x", {}, tarvel::sys::deadline_in(5s), 16);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "ok");
  }
  EXPECT_EQ(server.connections(), 3);
  client.closeIdle();
}

TEST(HttpClient, CancelCutsAWaitingRequestShort) {
  scriptedServer server([](const std::string&) {
    std::this_thread::sleep_for(1500ms);
    return std::string();
  });
  httpClient client("127.0.0.1", server.port(), 256, 12s);
  context ctx;
  std::thread cut([&] {
    std::this_thread::sleep_for(100ms);
    ctx.cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto r = client.get(ctx, "/x", {}, tarvel::sys::deadline_in(10s), 16);
  cut.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().timedOut);
}

}  // namespace
}  // namespace probe
