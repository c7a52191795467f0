// The loopback page server of one browser check: the check page, the viewer page and the
// small JSON interface they speak, HTTP/1.0 with one request per connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/json/value.h"
#include "common/sys/socket.h"
#include "desktop/checks/browser/browser_check.h"

namespace tarvel::checks {

// Connections one check serves at once; more are closed unanswered.
inline constexpr int kMaxCheckConnections = 32;

struct CheckRequest {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  // The first header of this name (ASCII case-insensitive).
  const std::string* header(std::string_view name) const;
};

// Up to `size` bytes; 0 at the end of the stream; none on a failure (time-out, reset).
using ReadSome = std::function<std::optional<std::size_t>(char* data, std::size_t size)>;

// Reads lines and bodies from a stream through one buffer.
class RequestReader {
 public:
  explicit RequestReader(ReadSome read) : read_(std::move(read)) {}
  // The bytes through the first line feed, at most `limit`; an error when more would be
  // needed (true) or a read failed (false). The end of the stream ends the line.
  std::expected<std::string, bool> read_line(std::size_t limit);
  // Exactly `size` bytes, or none.
  std::optional<std::string> read_body(std::size_t size);

 private:
  ReadSome read_;
  std::string buffer_;
  bool ended_ = false;
};

// The request line and headers; the error status (400, 414, 431) otherwise.
std::expected<CheckRequest, int> read_check_request(RequestReader& reader);

// A Content-Length value: the length, or the status that refuses it (400, 413).
std::expected<std::size_t, int> parse_content_length(const std::string* value);

std::string http_status_text(int status);
// "Sat, 19 Dec 2026 12:41:58 GMT" in English whatever the locale.
std::string http_date(std::chrono::system_clock::time_point when);
// The whole error response: head and the thirteen-line page.
std::string http_error_response(int status, std::chrono::system_clock::time_point when);
// The content security policy of the check page (viewer: only its own origin).
std::string check_page_policy(bool viewer);

// Starts the accept loop on its own thread; it holds only a weak reference to the check.
// None when the system cannot start the thread.
std::optional<std::jthread> start_page_server(sys::Listener listener, const std::shared_ptr<BrowserCheckRun>& check);

// How a posted body was taken.
struct Evaluation {
  enum class Kind { Report, Reply, Refused, Failed };
  Kind kind = Kind::Failed;
  json::Value value;
  std::string text;
};

Evaluation evaluate_browser_report(const std::shared_ptr<BrowserCheckRun>& check, const std::string& path,
                                   const std::string& body);
// A leak report as a finished check publishes it: done, for the route `via` and its expected
// exit, with the DNS advice on a DNS leak.
json::Value complete_browser_report(json::Value report, const std::string& via, const std::string& expected);
void publish_browser_report(const std::shared_ptr<BrowserCheckRun>& check, const std::string& path,
                            const json::Value& report);

}  // namespace tarvel::checks
