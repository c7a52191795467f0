/*
 * Answers the check's HTTP requests, runs the leak probes on what the page posts and publishes the
 * outcome. An accept loop gives each connection its own detached thread, which reads one request,
 * tests its method and headers and picks an answer by path. Paths under the viewer token show the
 * result or start a recheck; those under the page token belong to the page being checked. The
 * report is guarded by shared.mutex and the page token by token_mutex; where both are held,
 * shared.mutex comes first. Probes run with neither held, so the token is compared again before
 * results are stored.
 */
#include "desktop/checks/browser/page_server.h"

#include <array>
#include <charconv>
#include <chrono>

#include <fmt/format.h>

#include "common/json/py_text.h"
#include "common/json/reader.h"
#include "common/log/log.h"
#include "common/sync/named_thread.h"
#include "common/sys/outside_endpoints.h"
#include "common/text/py_str.h"
#include "common/text/unicode.h"
#include "desktop/checks/browser/report_values.h"
#include "desktop/checks/leak/leak_check_env.h"
#include "desktop/settings/exception_events.h"

namespace tarvel::checks {
namespace {

using std::chrono::milliseconds;

// Counts the line end as well: a line of 65536 bytes passes and one of 65537 is refused.
constexpr std::size_t kLineLimit = 65536;
constexpr std::size_t kHeadersKept = 100;
constexpr std::size_t kBodyLimit = 65536;
// Bounds each single read, and the sending of head and body together.
constexpr milliseconds kReceiveTimeout{60000};
constexpr std::string_view kFixRefusal = "当前检测路径没有可自动修复的代理软件。";
constexpr std::string_view kEvaluationFailed = "检测结果处理失败，请重新检测。";
constexpr std::string_view kDnsAdvice =
    "Tarvel 已启用内置 DNS。请检查浏览器是否使用当前链路，以及浏览器的安全 DNS 设置。开启顶栏「TUN」接管系统的普通 DNS "
    "查询后再检测。";

// Walks by code point, so a multi-byte character is never split. Runs of white space give no empty
// words: " GET  /a " yields "GET" and "/a".
std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  std::size_t at = 0;
  while (at < text.size()) {
    text::CodePoint point = text::decode_utf8(text, at);
    if (text::is_space(point.value)) {
      if (!word.empty()) words.push_back(std::move(word));
      // A moved-from string has an unspecified value, so it is cleared before it collects the next
      // word.
      word.clear();
    } else {
      word.append(text.substr(at, point.length));
    }
    at += point.length;
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

std::string strip_line_end(std::string line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  return line;
}

// Counts code points, not bytes, and never cuts inside one: "éab" with limit 2 gives "éa", which
// is 3 bytes.
std::string cut_chars(const std::string& text, std::size_t limit) {
  std::size_t at = 0;
  for (std::size_t count = 0; at < text.size() && count < limit; ++count) at += text::decode_utf8(text, at).length;
  return text.substr(0, at);
}

// Head and body share one deadline. The body is left out when the head could not be written, and a
// failed write goes no further, since there is no one left to tell.
void send_all(sys::Socket& socket, std::string_view head, std::string_view body) {
  const sys::Deadline deadline = sys::deadline_in(kReceiveTimeout);
  if (socket.write_all(head, deadline) && !body.empty()) (void)socket.write_all(body, deadline);
}

// Ends with the blank line that closes the headers, so the body can follow at once. Names and
// values go in as given and must hold no line breaks.
std::string head_of(int status, const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string head = fmt::format("HTTP/1.0 {} {}\r\n", status, http_status_text(status));
  head.append("Server: Tarvel\r\n");
  head.append(fmt::format("Date: {}\r\n", http_date(std::chrono::system_clock::now())));
  for (const auto& [name, value] : headers) head.append(fmt::format("{}: {}\r\n", name, value));
  head.append("\r\n");
  return head;
}

void write_http_response(sys::Socket& socket, int status) {
  const std::string response = http_error_response(status, std::chrono::system_clock::now());
  send_all(socket, response, {});
}

void write_page_response(const BrowserCheckRun& check, sys::Socket& socket, const std::string& path, int status,
                         const std::string& body, std::string_view content_type) {
  std::vector<std::pair<std::string, std::string>> headers{{"Content-Type", std::string(content_type)},
                                                           {"Content-Length", std::to_string(body.size())},
                                                           {"Cache-Control", "no-store"},
                                                           {"X-Content-Type-Options", "nosniff"},
                                                           {"Referrer-Policy", "no-referrer"}};
  if (content_type.starts_with("text/html")) {
    // The page's content policy hangs on the path: the viewer page gets the narrow one, the check
    // page the one that also lets it reach the probe hosts.
    headers.emplace_back("Content-Security-Policy", check_page_policy(path == fmt::format("/{}", check.viewer_token)));
  }
  send_all(socket, head_of(status, headers), body);
}

void write_json_response(const BrowserCheckRun& check, sys::Socket& socket, const std::string& path, int status,
                         const json::Value& value) {
  write_page_response(check, socket, path, status, json::py_json_dumps(value, json::PyJsonOptions{}),
                      "application/json; charset=utf-8");
}

// The lock is held while the answer is built and released before the caller writes it, so a slow
// client does not hold up other users of the shared state.
json::Value viewer_answer(BrowserCheckShared& shared) {
  std::lock_guard lock(shared.mutex);
  return browser_report_or_waiting(shared);
}

// Reads the page token under its lock, so each call goes by the token of that moment. Token "abc"
// with suffix "/report" gives "/abc/report".
std::string token_path(BrowserCheckRun& check, std::string_view suffix) {
  std::lock_guard lock(check.token_mutex);
  return fmt::format("/{}{}", check.page_token, suffix);
}

// GET /T2/start: the DNS leak test of this cycle, or null.
std::optional<json::Value> start_answer(BrowserCheckRun& check) {
  std::shared_ptr<const EarlyLookups> early;
  {
    std::lock_guard lock(check.shared->mutex);
    std::lock_guard token_lock(check.token_mutex);
    // The shared pointer is copied under the locks and waited on after they are released. The copy
    // keeps the lookups alive meanwhile, and other requests are not blocked by the wait.
    early = check.early_lookups;
  }
  std::expected<json::Value, ProbeError> test = early ? early->dns_test.wait()
                                                      : check.shared->env->start_dns_leak_test_via_route(check.route_proxy);
  // A failed test and an answer that is not an object both end as {"dns": null}, so the page still
  // gets a well-formed reply.
  if (test && test->is_object()) return json::Value(json::Object{{"dns", std::move(*test)}});
  log::info(kBrowserChecksTarget, "DNS 检测服务不可用");
  return json::Value(json::Object{{"dns", json::Value()}});
}

bool expected_header(const CheckRequest& request, std::string_view name, const std::string& wanted, bool empty_passes) {
  const std::string* value = request.header(name);
  if (value == nullptr) return empty_passes;
  if (value->empty()) return empty_passes;
  return *value == wanted;
}

// Paths are compared whole, so a query string or a trailing slash after a known path leads to 404.
void serve_get(BrowserCheckRun& check, sys::Socket& socket, const CheckRequest& request) {
  const std::string& path = request.path;
  if (path == fmt::format("/{}", check.viewer_token)) {
    write_page_response(check, socket, path, 200, check.viewer_page, "text/html; charset=utf-8");
  } else if (path == fmt::format("/{}/result", check.viewer_token)) {
    write_json_response(check, socket, path, 200, viewer_answer(*check.shared));
  } else if (path == token_path(check, "")) {
    write_page_response(check, socket, path, 200, check.check_page, "text/html; charset=utf-8");
  } else if (path == token_path(check, "/start")) {
    std::optional<json::Value> answer;
    try {
      answer = start_answer(check);
    } catch (const std::logic_error&) {
      return;  // the lookup's worker faulted: no answer
    }
    write_json_response(check, socket, path, 200, *answer);
  } else {
    write_http_response(socket, 404);
  }
}

// The tests run from cheap to costly: origin, path, content length, body, and then the evaluation.
// The recheck and fix requests are answered without reading a body.
void serve_post(const std::shared_ptr<BrowserCheckRun>& check, sys::Socket& socket, RequestReader& reader,
                const CheckRequest& request) {
  const std::string& path = request.path;
  if (!expected_header(request, "origin", fmt::format("http://127.0.0.1:{}", check->port), true)) {
    write_http_response(socket, 403);
    return;
  }
  if (path == fmt::format("/{}/recheck", check->viewer_token)) {
    // Runs before the answer is built, so the reply shows the state after the restart.
    restart_browser_check(check);
    write_json_response(*check, socket, path, 200, viewer_answer(*check->shared));
    return;
  }
  // Asked again for each post, so a page that still holds an earlier token gets 403 here. An
  // unknown path also ends here, with 403 where a GET would give 404.
  if (path != token_path(*check, "/report") && path != token_path(*check, "/fix") &&
      path != token_path(*check, "/dns-result")) {
    write_http_response(socket, 403);
    return;
  }
  // The full path has been matched by now, so the ending alone tells the three requests apart.
  if (path.ends_with("/fix")) {
    write_json_response(*check, socket, path, 400, json::Object{{"ok", false}, {"error", std::string(kFixRefusal)}});
    return;
  }
  auto length = parse_content_length(request.header("content-length"));
  if (!length) {
    write_http_response(socket, length.error());
    return;
  }
  std::optional<std::string> body = reader.read_body(*length);
  // The body was cut short or the read failed; the connection closes without an answer.
  if (!body) return;
  Evaluation evaluation;
  try {
    evaluation = evaluate_browser_report(check, path, *body);
  } catch (const std::logic_error&) {
    return;  // a job the evaluation waited for faulted: no answer
  }
  switch (evaluation.kind) {
    case Evaluation::Kind::Report:
      // Published before the reply is written, so the result is stored even if the page goes away
      // without reading it.
      publish_browser_report(check, path, evaluation.value);
      write_json_response(*check, socket, path, 200, evaluation.value);
      return;
    case Evaluation::Kind::Reply:
      write_json_response(*check, socket, path, 200, evaluation.value);
      return;
    case Evaluation::Kind::Refused:
      write_http_response(socket, 403);
      return;
    case Evaluation::Kind::Failed: {
      log::error(kBrowserChecksTarget, fmt::format("浏览器检测结果处理失败: {}", evaluation.text));
      json::Object failed;
      {
        // The lock is held for the merge alone and released at the end of this block, because
        // publish_browser_report takes it itself.
        std::lock_guard lock(check->shared->mutex);
        failed = merge_opening_record(*check->shared, json::Object{{"status", "error"}, {"summary", std::string(kEvaluationFailed)}});
      }
      // The path is tested again in there: a failed "/dns-result" post, or one whose token has
      // been replaced, leaves the stored report as it is.
      publish_browser_report(check, path, json::Value(std::move(failed)));
      write_json_response(*check, socket, path, 500, json::Object{{"error", std::string(kEvaluationFailed)}});
      return;
    }
  }
}

void serve_browser_check(const std::shared_ptr<BrowserCheckRun>& check, sys::Socket& socket) {
  // Translates the socket's answer for the reader: nothing means a failed or timed-out read, while
  // 0 bytes mean the end of the input. The deadline is set anew for each read.
  RequestReader reader([&socket](char* data, std::size_t size) -> std::optional<std::size_t> {
    auto got = socket.read_some(data, size, sys::deadline_in(kReceiveTimeout));
    if (!got) return std::nullopt;
    return *got;
  });
  auto request = read_check_request(reader);
  if (!request) {
    write_http_response(socket, request.error());
  } else if (request->method != "GET" && request->method != "POST") {
    // The method is tested before the Host header, so an unsupported method gets 501 whatever host
    // it names.
    write_http_response(socket, 501);
  } else if (!expected_header(*request, "host", fmt::format("127.0.0.1:{}", check->port), false)) {
    write_http_response(socket, 403);
  } else if (request->method == "GET") {
    serve_get(*check, socket, *request);
  } else {
    serve_post(check, socket, reader, *request);
  }
  socket.linger_close(milliseconds(500));
}

// Holds the count of connections being served.
struct ConnectionSlot {
  std::shared_ptr<BrowserCheckRun> check;
  // Does not count by itself: the caller must already have added one to connections, which the
  // destructor takes back.
  explicit ConnectionSlot(std::shared_ptr<BrowserCheckRun> run) : check(std::move(run)) {}
  ~ConnectionSlot() {
    // A moved-from slot has a null check, so the count goes down once however often the slot is
    // moved.
    if (check) check->connections.fetch_sub(1);
  }
  ConnectionSlot(ConnectionSlot&& other) noexcept : check(std::move(other.check)) {}
  ConnectionSlot(const ConnectionSlot&) = delete;
};

// Holds the run weakly while blocked in accept, so an idle loop does not keep it alive. The loop
// ends once the run is gone or stop is set, but notices this after accept returns, so something
// must make it return.
void accept_loop(sys::Listener listener, std::weak_ptr<BrowserCheckRun> weak) {
  while (true) {
    auto accepted = listener.accept(sys::no_deadline());
    std::shared_ptr<BrowserCheckRun> check = weak.lock();
    if (!check || check->stop.load()) break;
    if (!accepted) continue;
    // A page that found the port must not exhaust the threads: the rest go unanswered.
    if (check->connections.fetch_add(1) >= kMaxCheckConnections) {
      // fetch_add has already counted this connection, so the refused one is taken off again.
      check->connections.fetch_sub(1);
      accepted->close();
      continue;
    }
    auto socket = std::make_shared<sys::Socket>(std::move(*accepted));
    ConnectionSlot slot(check);
    // The slot moves into the thread's closure, so the connection is given back when serving ends,
    // by return or by exception.
    bool started = sync::spawn_detached_named("tarvel-check-conn", [slot = std::move(slot), socket]() mutable {
      serve_browser_check(slot.check, *socket);
    });
    // Without a thread the connection goes unserved; the loop ends and the listener is shut down.
    if (!started) break;
  }
  listener.shutdown();
}

}  // namespace

// Compares names without regard to ASCII case and returns the first match, or null. The pointer
// leads into this request's headers and holds as long as they are unchanged.
const std::string* CheckRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (text::ascii_lower(key) == text::ascii_lower(name)) return &value;
  }
  return nullptr;
}

// Returns the line with its '\n', which counts towards limit: with limit 4, "abc\n" passes and
// "abcd\n" does not. The error is true for a line that is too long and false for a failed read. At
// the end of the input the rest is returned as a line, even when it is empty.
std::expected<std::string, bool> RequestReader::read_line(std::size_t limit) {
  while (true) {
    std::size_t feed = buffer_.find('\n');
    if (feed != std::string::npos && feed < limit) {
      std::string line = buffer_.substr(0, feed + 1);
      // Bytes after the line feed stay in the buffer for the next line or for read_body.
      buffer_.erase(0, feed + 1);
      return line;
    }
    if (buffer_.size() >= limit) return std::unexpected(true);
    if (ended_) {
      std::string line = std::move(buffer_);
      buffer_.clear();
      return line;
    }
    std::array<char, 8192> chunk;
    std::optional<std::size_t> got = read_(chunk.data(), chunk.size());
    if (!got) return std::unexpected(false);
    if (*got == 0) {
      ended_ = true;
      continue;
    }
    buffer_.append(chunk.data(), *got);
  }
}

// Must follow the header lines on the same reader, since read_line may have taken part of the body
// into the buffer. With size 10 and 4 bytes buffered, 4 are copied and 6 read. Nothing is returned
// when the input ends early.
std::optional<std::string> RequestReader::read_body(std::size_t size) {
  std::string body(size, '\0');
  std::size_t have = std::min(size, buffer_.size());
  body.replace(0, have, buffer_, 0, have);
  buffer_.erase(0, have);
  while (have < size) {
    if (ended_) return std::nullopt;
    std::optional<std::size_t> got = read_(body.data() + have, size - have);
    if (!got || *got == 0) return std::nullopt;
    have += *got;
  }
  return body;
}

// The error is the HTTP status to answer with: 414 for the request line, 400 for its form, 431 for
// the headers.
std::expected<CheckRequest, int> read_check_request(RequestReader& reader) {
  // One byte more than allowed is asked for, so an overlong line is either refused by the reader
  // or caught by the size test after it.
  auto line = reader.read_line(kLineLimit + 1);
  if (!line || line->size() > kLineLimit) return std::unexpected(414);
  std::vector<std::string> words = split_words(strip_line_end(text::utf8_lossy(*line)));
  // The protocol version may be absent and is not looked at: "GET /x" and "GET /x HTTP/1.1" both
  // pass.
  if (words.size() != 2 && words.size() != 3) return std::unexpected(400);
  CheckRequest request{words[0], words[1], {}};
  while (true) {
    auto header = reader.read_line(kLineLimit + 1);
    if (!header || header->size() > kLineLimit) return std::unexpected(431);
    const std::string text = strip_line_end(text::utf8_lossy(*header));
    // A blank line closes the headers, and so does the end of the input, which the reader gives as
    // an empty line.
    if (text.empty()) break;
    // 100 kept headers are accepted; one more non-empty line gives 431.
    if (request.headers.size() >= kHeadersKept) return std::unexpected(431);
    const std::size_t colon = text.find(':');
    if (colon == std::string::npos) continue;
    request.headers.emplace_back(std::string(text::trim_space(std::string_view(text).substr(0, colon))),
                                 std::string(text::trim_space(std::string_view(text).substr(colon + 1))));
  }
  return request;
}

// Keeps malformed and unacceptable lengths apart. "12a" and a lone "+" give 400; a missing value,
// "0", "-5" and "65537" give 413. "+12" is accepted as 12.
std::expected<std::size_t, int> parse_content_length(const std::string* value) {
  if (value == nullptr || value->empty()) return std::unexpected(413);
  std::string_view digits = *value;
  bool negative = false;
  if (digits.front() == '+' || digits.front() == '-') {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::unexpected(400);
  // The magnitude of a signed 64-bit value: one more below zero than above it.
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  std::uint64_t number = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::unexpected(400);
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so number cannot wrap around. With the positive limit
    // 9223372036854775807, 922337203685477580 may still take the digit 7; for an 8 the bound drops
    // by one and the value gives 400.
    if (number > (limit - digit) / 10) return std::unexpected(400);
    number = number * 10 + digit;
  }
  // Digits that fit 64 bits but exceed the body limit end here with 413, before read_body
  // allocates anything.
  if (negative || number < 1 || number > kBodyLimit) return std::unexpected(413);
  return static_cast<std::size_t>(number);
}

std::string http_status_text(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    // An unlisted status gets an empty reason, so a new status needs its text added above.
    default: return "";
  }
}

// Built from fixed English names, so the process locale has no say. The epoch itself gives "Thu,
// 01 Jan 1970 00:00:00 GMT".
std::string http_date(std::chrono::system_clock::time_point when) {
  static constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // floor rounds down also before 1970, where a plain cast would round towards zero and could land
  // on the next day.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(when);
  const auto day = std::chrono::floor<std::chrono::days>(seconds);
  const std::chrono::year_month_day date(day);
  const std::chrono::weekday weekday(day);
  const std::chrono::hh_mm_ss time(seconds - day);
  // c_encoding counts from Sunday as 0 and indexes directly, while months count from 1 and need
  // the minus 1.
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[weekday.c_encoding()],
                     static_cast<unsigned>(date.day()), kMonths[static_cast<unsigned>(date.month()) - 1],
                     static_cast<int>(date.year()), time.hours().count(), time.minutes().count(),
                     time.seconds().count());
}

// The time is passed in, so the same status and time give the same bytes. The body is built first
// because the head states its length.
std::string http_error_response(int status, std::chrono::system_clock::time_point when) {
  const std::string reason = http_status_text(status);
  const std::string body = fmt::format(
      "<!DOCTYPE HTML>\n<html lang=\"en\">\n    <head>\n        <meta charset=\"utf-8\">\n"
      "        <title>Error response</title>\n    </head>\n    <body>\n        <h1>Error response</h1>\n"
      "        <p>Error code: {0}</p>\n        <p>Message: {1}.</p>\n"
      "        <p>Error code explanation: {0} - {1}.</p>\n    </body>\n</html>\n",
      status, reason);
  std::string head = fmt::format("HTTP/1.0 {} {}\r\nServer: Tarvel\r\nDate: {}\r\n", status, reason, http_date(when));
  head.append("Connection: close\r\nContent-Type: text/html;charset=utf-8\r\n");
  head.append(fmt::format("Content-Length: {}\r\n\r\n", body.size()));
  return head + body;
}

std::string check_page_policy(bool viewer) {
  // connect-src must stay the last directive: the hosts appended below continue its list, and the
  // first semicolon there closes it.
  std::string policy =
      "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; frame-ancestors 'none'; "
      "base-uri 'none'; form-action 'none'; connect-src 'self'";
  if (viewer) return policy;
  auto host = [](std::string_view service) { return sys::check_host(service); };
  policy.append(fmt::format(
      " https://{} https://{} https://{} https://{} https://{} https://{} https://{}/json/ https://{}/json/"
      " https://*.{}/dnsdetection/ wss://{}/watch/ https://*.{}; img-src https://*.{}",
      host("echo_v4_a"), host("echo_v6_a"), host("echo_v6_b"), host("geo_b"), host("cdn_trace"), host("echo_v4_b"),
      host("ip_leak_v4"), host("echo_v6_c"), host("ip_leak"), host("dns_check_watch"), host("dns_check"),
      host("dns_leak")));
  return policy;
}

// The thread gets a weak reference to the run. It does not look at the jthread's stop token, so
// whoever holds the result must set check->stop, or release the run, and get accept to return
// before joining.
std::optional<std::jthread> start_page_server(sys::Listener listener, const std::shared_ptr<BrowserCheckRun>& check) {
  return sync::spawn_named(
      "tarvel-check-page", [listener = std::move(listener), weak = std::weak_ptr<BrowserCheckRun>(check)]() mutable {
        accept_loop(std::move(listener), std::move(weak));
      });
}

// Turns one posted body into what serve_post should answer. Bad UTF-8, bad JSON, a non-object and
// failed probes all become Failed with a text. A "/dns-result" post gives a Reply and keeps the
// records for the later report; a report post gives the finished report, or Refused when its token
// is no longer current.
Evaluation evaluate_browser_report(const std::shared_ptr<BrowserCheckRun>& check, const std::string& path,
                                   const std::string& body) {
  auto failed = [](std::string text) { return Evaluation{Evaluation::Kind::Failed, json::Value(), std::move(text)}; };
  if (auto fault = utf8_fault(body)) return failed(*fault);
  auto parsed = json::parse_json_text(body);
  if (!parsed) return failed(parsed.error().line == 0 ? parsed.error().reason : parsed.error().message());
  if (!parsed->is_object()) return failed("report is not an object");
  const json::Value* id_member = parsed->get("dns_id");
  // A missing or falsy dns_id becomes an empty id. Other values go through their text form, so the
  // number 12 gives "12", cut to 64 characters.
  const std::string test_id = id_member != nullptr && id_member->truthy() ? cut_chars(text::py_str(*id_member), 64) : "";
  BrowserCheckShared& shared = *check->shared;

  if (path.ends_with("/dns-result")) {
    auto fetched = shared.env->fetch_dns_leak_results_via_route(check->route_proxy, test_id);
    // A failed fetch counts as no records, so the page is told observed is false and gets no
    // error.
    json::Array records = fetched ? std::move(*fetched) : json::Array{};
    const bool observed = !records.empty();
    {
      std::lock_guard lock(shared.mutex);
      std::lock_guard token_lock(check->token_mutex);
      // The check may have been restarted during the fetch. The records are kept if this run is
      // still the current one and the token still matches; otherwise they are dropped, though the
      // page still gets its answer.
      if (shared.current == check && path == fmt::format("/{}/dns-result", check->page_token)) {
        check->dns_cache = DnsResultCache{test_id, std::move(records)};
      }
    }
    return Evaluation{Evaluation::Kind::Reply, json::Object{{"observed", observed}}, {}};
  }

  json::Value claims = evaluate_webrtc_and_ipv6(*parsed);
  LeakProbeInputs inputs;
  {
    std::lock_guard lock(shared.mutex);
    std::lock_guard token_lock(check->token_mutex);
    // Compared again under the lock, in the same step that copies the cache and the early lookups,
    // so a report cannot pick up the data of a later cycle.
    if (path != fmt::format("/{}/report", check->page_token)) return Evaluation{Evaluation::Kind::Refused, {}, {}};
    // Records fetched for another test id are not used; the probes then start without cached ones.
    if (check->dns_cache && check->dns_cache->test_id == test_id) inputs.cached_records = check->dns_cache->records;
    inputs.early_lookups = check->early_lookups;
  }
  inputs.look_up_real_network = false;
  inputs.probe_route_ipv6 = true;
  // Runs with no lock held, so the viewer can go on asking for the state meanwhile. claims is
  // passed without a move because its attempts are read below.
  auto report = shared.env->run_leak_probes(check->route_proxy, check->expected, claims, test_id, std::move(inputs));
  if (!report) return failed(probe_error_message(report.error()).text);
  if (!report->is_object()) return failed("report is not an object");
  if (const json::Value* ipv6 = claims.get("ipv6"); ipv6 != nullptr) {
    if (const json::Value* attempts = ipv6->get("attempts"); attempts != nullptr && attempts->is_array()) {
      // Each attempt must carry service and reason as strings; neither is tested here.
      for (const json::Value& attempt : attempts->as_array()) {
        settings::record_exception(attempt.get("service")->as_string(), attempt.get("reason")->as_string());
      }
    }
  }
  return Evaluation{Evaluation::Kind::Report, complete_browser_report(std::move(*report), check->via, check->expected), {}};
}

// Expects an object. Status, via and expected are set over whatever the probes left under those
// names.
json::Value complete_browser_report(json::Value report, const std::string& via, const std::string& expected) {
  json::Object completed = report.as_object();
  completed.set("status", "done");
  completed.set("via", via);
  completed.set("expected", expected);
  json::Value result(std::move(completed));
  if (json::Value* sections = result.get("sections"); sections != nullptr && sections->is_array()) {
    for (json::Value& section : sections->as_array()) {
      const json::Value* key = section.is_object() ? section.get("key") : nullptr;
      // Sections of another shape or key are passed over. The first one with key "dns" ends the
      // search, and it gets the advice when its verdict is "leak".
      if (key == nullptr || !key->is_string() || key->as_string() != "dns") continue;
      const json::Value* verdict = section.get("verdict");
      if (verdict != nullptr && verdict->is_string() && verdict->as_string() == "leak") {
        section.as_object().set("fix", std::string(kDnsAdvice));
      }
      break;
    }
  }
  return result;
}

// Stores a report if it still belongs to the current run and cycle, and otherwise drops it
// silently. This makes it fit for late or failed posts as well.
void publish_browser_report(const std::shared_ptr<BrowserCheckRun>& check, const std::string& path,
                            const json::Value& report) {
  BrowserCheckShared& shared = *check->shared;
  {
    std::lock_guard lock(shared.mutex);
    if (shared.current != check) return;
    {
      std::lock_guard token_lock(check->token_mutex);
      if (path != fmt::format("/{}/report", check->page_token)) return;
    }
    record_browser_report_exceptions(report);
    // Stored before the waiter is set and under the same lock, so whoever wakes on the waiter
    // finds the report in place.
    shared.report = report;
    if (shared.waiter) shared.waiter->set_arrived();
  }
  // Called after the lock is released, so the callback may read the shared state itself.
  if (check->report_callback && *check->report_callback) (*check->report_callback)();
}

}  // namespace tarvel::checks
