/*
 * Checks the page server at three levels. The parsing tests feed fixed bytes through reader_over
 * into RequestReader, so no socket is involved and lines arrive split across reads. The response
 * and policy tests compare the built text with literals. The last test runs the real accept loop
 * on a loopback port, with an environment whose leak jobs throw, and talks to it through
 * served_bytes. It has to set the stop flag, connect once more and join the thread before it ends.
 */
#include "desktop/checks/browser/page_server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/sys/outside_endpoints.h"
#include "common/sys/socket.h"
#include "desktop/checks/browser/browser_check.h"

namespace tarvel::checks {
namespace {

// A reader over fixed bytes that arrive in pieces of `piece` bytes.
RequestReader reader_over(const std::string& bytes, std::size_t piece = 7) {
  // The position is shared because std::function copies its callable, and every copy must go on
  // from the same place.
  auto at = std::make_shared<std::size_t>(0);
  return RequestReader([bytes, piece, at](char* out, std::size_t room) -> std::optional<std::size_t> {
    // Ten bytes in pieces of 7 are read as 7, 3 and then 0. That 0 is how ReadSome reports the end
    // of the stream, so this reader never reports a failure.
    const std::size_t n = std::min({piece, room, bytes.size() - *at});
    std::memcpy(out, bytes.data() + *at, n);
    *at += n;
    return n;
  });
}

// Leaves out the blank line that ends a header block, so callers append "\r\n" themselves.
std::string headers(int count, const std::string& extra = {}) {
  std::string text;
  for (int i = 0; i < count; ++i) text += fmt::format("X-{}: v\r\n", i);
  return text + extra;
}

TEST(BrowserPageServer, RequestLinesAndHeaders) {
  struct Case {
    const char* name;
    std::string bytes;
    int status;  // 0: read
    const char* method;
    // An empty path in a row that is read means the path is not compared.
    const char* path;
    std::size_t header_count;
  };
  // The longest line is exactly at the bound: 5 bytes of "GET /", 65527 of path and 4 of " H\r\n"
  // make 65536, so the line ending counts towards the limit. Its "H" also shows that the third
  // word need not look like a version. The header rows show that a line without a colon is skipped
  // before the hundredth header, while after it any line but the blank one gives 431.
  const std::vector<Case> cases = {
      {"version is optional", "GET /a\r\nHost: h\r\n\r\n", 0, "GET", "/a", 1},
      {"three words", "POST /a/report HTTP/1.1\r\n\r\n", 0, "POST", "/a/report", 0},
      {"Unicode white space splits words", "GET\xE3\x80\x80/a\r\n\r\n", 0, "GET", "/a", 0},
      {"line feeds alone end lines", "GET /a HTTP/1.0\nA: 1\n\n", 0, "GET", "/a", 1},
      {"four words", "GET /a HTTP/1.0 x\r\n\r\n", 400, "", "", 0},
      {"one word", "GET\r\n\r\n", 400, "", "", 0},
      {"nothing at all", "", 400, "", "", 0},
      {"the longest line", std::string("GET /") + std::string(65536 - 9, 'a') + " H\r\n\r\n", 0, "GET", "", 0},
      {"a line past the bound", std::string("GET /") + std::string(65536, 'a') + "\r\n\r\n", 414, "", "", 0},
      {"a header line past the bound", std::string("GET /a\r\nA: ") + std::string(65536, 'a') + "\r\n\r\n", 431, "", "", 0},
      {"a hundred headers", std::string("GET /a\r\n") + headers(100) + "\r\n", 0, "GET", "/a", 100},
      {"lines without a colon do not count", std::string("GET /a\r\njunk\r\n") + headers(100) + "\r\n", 0, "GET", "/a", 100},
      {"any line past a hundred headers", std::string("GET /a\r\n") + headers(100, "junk\r\n") + "\r\n", 431, "", "", 0},
      {"the hundred-and-first header", std::string("GET /a\r\n") + headers(101) + "\r\n", 431, "", "", 0},
      {"end of stream ends the headers", "GET /a\r\nA: 1", 0, "GET", "/a", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RequestReader reader = reader_over(c.bytes);
    auto request = read_check_request(reader);
    if (c.status != 0) {
      ASSERT_FALSE(request);
      EXPECT_EQ(request.error(), c.status);
      continue;
    }
    // A failed ASSERT leaves the whole test, so the rows after it are not run.
    ASSERT_TRUE(request) << request.error();
    EXPECT_EQ(request->method, c.method);
    if (*c.path != '\0') {
      EXPECT_EQ(request->path, c.path);
    }
    EXPECT_EQ(request->headers.size(), c.header_count);
  }
}

// The value of the first line is surrounded by U+3000 and plain spaces, and its name has spaces on
// both sides; both are trimmed. The later Content-Length of 3 must not replace the 12.
TEST(BrowserPageServer, HeadersAreTrimmedAndTheFirstOfANameWins) {
  RequestReader reader = reader_over("POST /a\r\n  content-LENGTH :\xE3\x80\x80 12 \r\nContent-Length: 3\r\nOrigin:\r\n\r\nbody");
  auto request = read_check_request(reader);
  ASSERT_TRUE(request);
  ASSERT_NE(request->header("Content-Length"), nullptr);
  EXPECT_EQ(*request->header("Content-Length"), "12");
  // A header with nothing after its colon is present with an empty value, which differs from the
  // null of a header that was not sent.
  EXPECT_EQ(*request->header("origin"), "");
  EXPECT_EQ(request->header("host"), nullptr);
  // The body must come from the same reader, because its buffer may already hold body bytes that
  // arrived in one piece with the last header line.
  EXPECT_EQ(reader.read_body(4), "body");
  EXPECT_EQ(reader.read_body(1), std::nullopt);  // the stream ended early
}

// The two refusals differ in kind. Text that is no signed 64-bit decimal integer gives 400; a
// number outside 1 to 65536 gives 413, and a missing or empty value is treated like 0. So
// 9223372036854775807 still parses and gives 413, while one more overflows and gives 400.
TEST(BrowserPageServer, ContentLengths) {
  struct Case {
    const char* value;  // nullptr: no header
    int status;         // 0: accepted
    std::size_t length;
  };
  const std::vector<Case> cases = {
      {"12", 0, 12},      {"+12", 0, 12},    {"65536", 0, 65536}, {"1", 0, 1},
      {"0", 413, 0},      {"-5", 413, 0},    {"65537", 413, 0},   {"", 413, 0},
      {nullptr, 413, 0},  {"-", 400, 0},     {"+", 400, 0},       {"1x", 400, 0},
      {"1 2", 400, 0},    {"0x10", 400, 0},  {"99999999999999999999", 400, 0},
      {"9223372036854775807", 413, 0}, {"-9223372036854775808", 413, 0}, {"-9223372036854775809", 400, 0},
      {"9223372036854775808", 400, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value == nullptr ? "none" : c.value);
    // A std::string must not be built from a null pointer, so the row without a header gets an
    // empty string here and passes nullptr below.
    std::string value = c.value == nullptr ? "" : c.value;
    auto length = parse_content_length(c.value == nullptr ? nullptr : &value);
    if (c.status == 0) {
      ASSERT_TRUE(length);
      EXPECT_EQ(*length, c.length);
    } else {
      ASSERT_FALSE(length);
      EXPECT_EQ(length.error(), c.status);
    }
  }
}

TEST(BrowserPageServer, ResponsesAreWrittenExactly) {
  using namespace std::chrono;
  const sys_seconds when = sys_days(year_month_day(year(2026), month(12), day(19))) + hours(12) + minutes(41) + seconds(58);
  EXPECT_EQ(http_date(when), "Sat, 19 Dec 2026 12:41:58 GMT");
  // A one-digit day and the midnight hour must keep their leading zeros.
  EXPECT_EQ(http_date(sys_days(year_month_day(year(2027), month(1), day(3))) + seconds(5)), "Sun, 03 Jan 2027 00:00:05 GMT");
  const std::string body =
      "<!DOCTYPE HTML>\n<html lang=\"en\">\n    <head>\n        <meta charset=\"utf-8\">\n"
      "        <title>Error response</title>\n    </head>\n    <body>\n        <h1>Error response</h1>\n"
      "        <p>Error code: 413</p>\n        <p>Message: Content Too Large.</p>\n"
      "        <p>Error code explanation: 413 - Content Too Large.</p>\n    </body>\n</html>\n";
  // Content-Length is computed from the expected page, so a change to the page's text alone cannot
  // leave a stale number here.
  EXPECT_EQ(http_error_response(413, when),
            "HTTP/1.0 413 Content Too Large\r\nServer: Tarvel\r\nDate: Sat, 19 Dec 2026 12:41:58 GMT\r\n"
            "Connection: close\r\nContent-Type: text/html;charset=utf-8\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\n\r\n" + body);
  // 418 stands for a status without a phrase of its own, which gives an empty text.
  for (const auto& [status, phrase] : std::vector<std::pair<int, std::string>>{
           {200, "OK"}, {400, "Bad Request"}, {403, "Forbidden"}, {404, "Not Found"}, {414, "URI Too Long"},
           {431, "Request Header Fields Too Large"}, {500, "Internal Server Error"}, {501, "Not Implemented"}, {418, ""}}) {
    EXPECT_EQ(http_status_text(status), phrase) << status;
  }
}

TEST(BrowserPageServer, PoliciesShareOnePrefix) {
  const std::string prefix =
      "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; frame-ancestors 'none'; "
      "base-uri 'none'; form-action 'none'; ";
  // Guards the literal above rather than the server: a slip in the expected prefix changes its
  // length.
  EXPECT_EQ(prefix.size(), 136u);
  EXPECT_EQ(check_page_policy(true), prefix + "connect-src 'self'");
  const std::string check = check_page_policy(false);
  EXPECT_TRUE(check.starts_with(prefix + "connect-src 'self' https://"));
  // The sources from ip_leak onwards are matched as one run, so their order and separators count
  // as well as their hosts.
  EXPECT_NE(check.find(" https://*." + sys::check_host("ip_leak") + "/dnsdetection/ wss://" +
                       sys::check_host("dns_check_watch") + "/watch/ https://*." + sys::check_host("dns_check") +
                       "; img-src https://*." + sys::check_host("dns_leak")),
            std::string::npos)
      << check;
  EXPECT_TRUE(check.ends_with("; img-src https://*." + sys::check_host("dns_leak")));
}

// A leak job that faults: the report's connection closes unanswered, the server goes on.
class FaultingLeakEnv : public BrowserCheckEnv {
 public:
  std::expected<json::Value, ProbeError> run_leak_probes(const std::optional<ProxyEndpoint>&, const std::string&,
                                                         const json::Value&, const std::string&, LeakProbeInputs) override {
    // An exception bypasses the ProbeError result, which is the ordinary way for a probe to fail.
    throw std::logic_error("background job panicked");
  }
  // Succeeds on purpose, so that a later /start request can show that the server still answers.
  std::expected<json::Value, ProbeError> start_dns_leak_test_via_route(const std::optional<ProxyEndpoint>&) override {
    return json::Value(json::Object{{"id", "t1"}});
  }
  std::expected<json::Array, ProbeError> fetch_dns_leak_results_via_route(const std::optional<ProxyEndpoint>&,
                                                                          const std::string&) override {
    throw std::logic_error("background job panicked");
  }
};

// Everything the server sends on one connection until it closes it.
std::string served_bytes(std::uint16_t port, const std::string& request) {
  auto socket = sys::tcp_connect("127.0.0.1", port, sys::deadline_in(std::chrono::seconds(5)));
  // ASSERT macros need a function returning void, so the failure is recorded here and the early
  // return is written out.
  EXPECT_TRUE(socket.has_value());
  if (!socket) return {};
  EXPECT_TRUE(socket->write_all(request, sys::deadline_in(std::chrono::seconds(5))));
  std::string answer;
  char chunk[4096];
  // The condition tests whether the read worked, not its size. A 0 at the end of the stream
  // therefore enters the loop and needs its own break.
  while (auto got = socket->read_some(chunk, sizeof chunk, sys::deadline_in(std::chrono::seconds(10)))) {
    if (*got == 0) break;
    answer.append(chunk, *got);
  }
  return answer;
}

TEST(BrowserPageServer, AFaultedLeakJobClosesTheRequestUnansweredAndTheNextIsServed) {
  auto shared = std::make_shared<BrowserCheckShared>(std::make_shared<FaultingLeakEnv>());
  auto check = std::make_shared<BrowserCheckRun>();
  check->viewer_token = "V1";
  check->page_token = "T1";
  // The check and the shared state now refer to each other, until the reset at the end of the
  // test.
  check->shared = shared;
  shared->current = check;
  // Port 0 lets the system pick a free port. It is read back before the listener is moved into the
  // server.
  auto listener = sys::Listener::bind("127.0.0.1", 0);
  ASSERT_TRUE(listener.has_value());
  check->port = listener->port();
  std::optional<std::jthread> server = start_page_server(std::move(*listener), check);
  ASSERT_TRUE(server);
  const std::string host = fmt::format("Host: 127.0.0.1:{}\r\n", check->port);
  for (const char* path : {"/T1/report", "/T1/dns-result"}) {
    SCOPED_TRACE(path);
    // fmt turns the doubled braces into single ones, so the body is "{}", the 2 bytes that
    // Content-Length announces.
    EXPECT_EQ(served_bytes(check->port, fmt::format("POST {} HTTP/1.0\r\n{}Content-Length: 2\r\n\r\n{{}}", path, host)), "");
    std::string start = served_bytes(check->port, fmt::format("GET /T1/start HTTP/1.0\r\n{}\r\n", host));
    EXPECT_TRUE(start.starts_with("HTTP/1.0 200 OK")) << start;
    // The id comes from FaultingLeakEnv, so this answer passed through the same environment whose
    // jobs throw.
    EXPECT_TRUE(start.ends_with(R"({"dns": {"id": "t1"}})")) << start;
  }
  {
    // The inner block releases the mutex before the join below; holding it there could block a
    // server thread that needs it.
    std::lock_guard lock(shared->mutex);
    EXPECT_FALSE(shared->report.has_value());
  }
  // The flag is set before the connection is made, so the accept loop that this connection wakes
  // finds it already set.
  check->stop = true;
  (void)sys::tcp_connect("127.0.0.1", check->port, sys::deadline_in(std::chrono::seconds(5)));
  server->join();
  // The check's end lets go of it, as a finished browser check does.
  std::lock_guard lock(shared->mutex);
  shared->current.reset();
}

}  // namespace
}  // namespace tarvel::checks
