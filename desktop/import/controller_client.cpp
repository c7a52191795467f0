/*
 * Speaks HTTP/1.1 to a controller, one connection per request. controller_request fixes the
 * deadline, takes the controller's lock, connects by pipe or TCP, and lets exchange send the text
 * from request_text and read until the peer closes; read_controller_reply then splits and decodes
 * those bytes. The GET, PUT and probe functions build on it and judge the status themselves. The
 * order matters: connect_tcp fills in the Host value that the request text needs, and the lock is
 * held until the reply has been parsed.
 */
#include "desktop/import/controller_client.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include "common/json/py_text.h"
#include "common/json/reader.h"
#include "common/text/py_str.h"
#include "common/text/unicode.h"

namespace tarvel::imports {

namespace {

using Clock = std::chrono::steady_clock;

AppError io_error(sys::IoErrorKind kind, std::string_view text) {
  return AppError::io(sys::IoError::with_message(kind, std::string(text)));
}

AppError timed_out() { return io_error(sys::IoErrorKind::TimedOut, kControllerTimedOut); }

AppError int_error(std::string_view text) {
  return AppError::refused(fmt::format("invalid literal for int() with base 10: '{}'", text));
}

AppError net_error(const sys::NetError& error) { return AppError::io(sys::system_error_of(error)); }

// Python's int() on a port or status text, kept to 16 bits: trimmed, an optional "+".
std::optional<std::uint16_t> parse_u16(std::string_view text) {
  text = text::trim_space(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint32_t>(c - '0');
    // Testing after each digit keeps n at 65535 or less before the next multiplication, so 32 bits
    // cannot overflow; 70000 is refused at its last digit.
    if (n > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(n);
}

bool time_left(sys::Deadline deadline) { return Clock::now() < deadline; }

std::expected<sys::Socket, AppError> connect_tcp(const std::string& address, sys::Deadline deadline,
                                                 std::string& host_header) {
  std::size_t colon = address.rfind(':');
  std::string_view host = colon == std::string::npos ? std::string_view() : std::string_view(address).substr(0, colon);
  std::string_view port_text = colon == std::string::npos ? std::string_view(address) : std::string_view(address).substr(colon + 1);
  auto port = parse_u16(port_text);
  if (!port) return std::unexpected(int_error(text::trim_space(port_text)));
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
  std::string host_text = host.empty() ? std::string("127.0.0.1") : std::string(host);
  // Brackets were stripped for the connect and go back on for IPv6, since a Host value needs them
  // to tell the address from the port.
  host_header = host_text.find(':') != std::string::npos ? fmt::format("[{}]:{}", host_text, *port)
                                                         : fmt::format("{}:{}", host_text, *port);
  std::vector<std::string> addresses;
  if (sys::is_ip_literal(host_text)) {
    addresses.push_back(host_text);
  } else {
    auto resolved = sys::resolve_host(host_text);
    if (!resolved) return std::unexpected(net_error(resolved.error()));
    addresses = std::move(*resolved);
  }
  // With at least one address the loop below either returns or sets last, which the final return
  // dereferences.
  if (addresses.empty()) return std::unexpected(io_error(sys::IoErrorKind::Other, "no address"));
  std::optional<AppError> last;
  for (const auto& ip : addresses) {
    // Tested before each attempt, so time spent in the name lookup, which is not given the
    // deadline, counts too.
    if (!time_left(deadline)) return std::unexpected(timed_out());
    auto socket = sys::tcp_connect(ip, *port, deadline);
    if (socket) return std::move(*socket);
    last = net_error(socket.error());
  }
  return std::unexpected(*last);
}

std::string request_text(std::string_view method, std::string_view path, const std::string& secret,
                         const std::optional<std::string>& body, bool pipe, const std::string& host_header) {
  std::string out = fmt::format("{} {} HTTP/1.1\r\n", method, path);
  if (pipe) {
    out += "Host: localhost\r\n";
  } else {
    out += fmt::format("Host: {}\r\nAccept-Encoding: identity\r\n", host_header);
  }
  out += fmt::format("Authorization: Bearer {}\r\n", secret);
  if (body) out += "Content-Type: application/json\r\n";
  // Over TCP the length is sent even without a body, as 0; over the pipe only with one. size()
  // counts bytes, as HTTP requires.
  if (body || !pipe) out += fmt::format("Content-Length: {}\r\n", body ? body->size() : 0);
  // exchange takes the peer's close as the end of the reply, so the peer must be told not to keep
  // the connection open.
  out += "Connection: close\r\n\r\n";
  if (body) out += *body;
  return out;
}

// Writes the request and reads until the peer closes, bounded in time and size.
std::expected<std::string, AppError> exchange(sys::Socket& socket, const std::string& request, sys::Deadline deadline) {
  if (!time_left(deadline)) return std::unexpected(timed_out());
  if (auto written = socket.write_all(request, deadline); !written) {
    if (written.error().kind == sys::NetError::Kind::Timeout) return std::unexpected(timed_out());
    return std::unexpected(net_error(written.error()));
  }
  std::string reply;
  std::string piece(65'536, '\0');
  while (true) {
    if (!time_left(deadline)) return std::unexpected(timed_out());
    auto n = socket.read_some(piece.data(), piece.size(), deadline);
    if (!n) {
      // A peer that has gone away while we still wrote ends the reply like a close.
      if (n.error().text.ends_with("broken pipe")) break;
      // A receive time-out that fires inside the read is the system's, not the deadline's text.
      return std::unexpected(net_error(n.error()));
    }
    if (*n == 0) break;
    reply.append(piece.data(), *n);
    // The limit covers head and body together. It is tested after appending, so the buffer may
    // pass it by up to one piece before the reply is refused.
    if (reply.size() > kControllerReplyLimit) {
      return std::unexpected(AppError::refused(std::string(kControllerTooLarge)));
    }
  }
  return reply;
}

}  // namespace

std::expected<ControllerReply, AppError> read_controller_reply(std::string_view reply) {
  // Without a blank line everything counts as head and the body stays empty.
  std::string_view head = reply;
  std::string_view body;
  if (reply.size() >= 4) {
    if (auto end = reply.find("\r\n\r\n"); end != std::string_view::npos) {
      head = reply.substr(0, end);
      body = reply.substr(end + 4);
    }
  } else {
    head = reply;
  }
  ControllerReply out;
  if (head.size() > 4 && head.starts_with("HTTP/")) {
    std::string text = text::utf8_lossy(head);
    std::string_view view = text;
    std::string_view status;
    // The status is the text between the first two spaces. HTTP/1.1 200 with no reason phrase runs
    // on to a space in the next header line, so "200\r\nX-A:" is refused as a number.
    if (auto first = view.find(' '); first != std::string_view::npos) {
      auto second = view.find(' ', first + 1);
      status = second == std::string_view::npos ? view.substr(first + 1) : view.substr(first + 1, second - first - 1);
    }
    auto code = parse_u16(status);
    if (!code) return std::unexpected(int_error(text::trim_space(status)));
    out.status = *code;
  }
  std::string lowered = text::ascii_lower(head);
  if (lowered.find("transfer-encoding: chunked") != std::string::npos) {
    auto decoded = core::decode_chunked_body(body);
    if (!decoded) return std::unexpected(AppError::refused(decoded.error()));
    out.body = std::move(*decoded);
  } else {
    // Content-Length is not consulted: a body shorter than announced is returned as it came.
    out.body = std::string(body);
  }
  return out;
}

std::expected<ControllerReply, AppError> controller_request(const ProxySoftware& software, std::string_view method,
                                                            std::string_view path,
                                                            const std::optional<json::Value>& body,
                                                            double timeout_seconds) {
  // A negative timeout counts as 0; even then a free lock is still taken, because the loop below
  // tries the lock before it looks at the clock.
  const sys::Deadline deadline =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(std::max(0.0, timeout_seconds)));
  std::optional<std::string> body_text;
  if (body) body_text = json::py_json_dumps(*body, json::PyJsonOptions{});
  // A software without a lock gets a fresh one, which excludes nobody. Declared before the guard,
  // the pointer keeps the mutex alive until the guard has let go.
  std::shared_ptr<std::timed_mutex> lock = software.lock ? software.lock : std::make_shared<std::timed_mutex>();
  // Polled rather than a timed wait: the sanitizer cannot follow the clock-based lock that
  // a timed wait on the steady clock uses.
  std::unique_lock guard(*lock, std::defer_lock);
  while (!guard.try_lock()) {
    if (Clock::now() >= deadline) return std::unexpected(io_error(sys::IoErrorKind::TimedOut, kControllerLockTimedOut));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  const bool pipe = !software.address.pipe_path.empty();
  std::string host_header;
  auto socket = pipe ? connect_controller_pipe(software.address.pipe_path)
                     : connect_tcp(software.address.tcp, deadline, host_header);
  // This return and the next release the lock through the guard.
  if (!socket) return std::unexpected(socket.error());
  auto received = exchange(*socket, request_text(method, path, software.secret, body_text, pipe, host_header), deadline);
  socket->close();
  if (!received) return std::unexpected(received.error());
  auto reply = read_controller_reply(*received);
  guard.unlock();
  if (!reply) return std::unexpected(reply.error());
  if (reply->status == 401) return std::unexpected(io_error(sys::IoErrorKind::PermissionDenied, kControllerDenied));
  return reply;
}

std::expected<json::Value, AppError> controller_get(const ProxySoftware& software, std::string_view path) {
  auto reply = controller_request(software, "GET", path, std::nullopt, 5.0);
  if (!reply) return std::unexpected(reply.error());
  // A reply that is not HTTP has status 0 and ends up here too.
  if (reply->status != 200) return std::unexpected(AppError::refused(fmt::format("Clash 控制接口返回 HTTP {}。", reply->status)));
  auto value = json::parse_json_text(reply->body);
  if (!value) return std::unexpected(AppError::invalid_json(value.error()));
  return std::move(*value);
}

std::expected<void, AppError> controller_put_config(const ProxySoftware& software, std::string_view config_text) {
  json::Value body = json::Object{{"path", ""}, {"payload", std::string(config_text)}};
  auto reply = controller_request(software, "PUT", "/configs?force=false", body, 30.0);
  if (!reply) return std::unexpected(reply.error());
  if (reply->status == 200 || reply->status == 204) return {};
  // Stays empty unless the reply is a JSON object with a usable message; the status then takes its
  // place in the error.
  std::string reason;
  if (auto parsed = json::parse_json_text(reply->body); parsed && parsed->is_object()) {
    const json::Value* message = parsed->get("message");
    if (json::truthy(message)) {
      std::string text = text::py_str(*message);
      // The first 200 characters, not bytes.
      std::size_t at = 0;
      // Steps by whole code points, so the cut never falls inside a character: 200 three-byte
      // characters take 600 bytes.
      for (int count = 0; at < text.size() && count < 200; ++count) at += text::decode_utf8(text, at).length;
      reason = text.substr(0, at);
    }
  }
  if (reason.empty()) reason = fmt::format("HTTP {}", reply->status);
  return std::unexpected(AppError::refused(fmt::format("代理软件拒绝了新的配置：{}", reason)));
}

std::expected<std::string, AppError> decode_controller_text(std::string_view body) {
  std::size_t at = 0;
  while (at < body.size()) {
    text::CodePoint point = text::decode_utf8(body, at);
    // decode_utf8 marks bad input with U+FFFD, but the body may hold a real one, spelled EF BF BD.
    // Only a replacement that those three bytes do not account for is an error, and at is its byte
    // offset.
    if (point.value == U'\uFFFD' && !(point.length == 3 && body.substr(at, 3) == "\xEF\xBF\xBD")) {
      return std::unexpected(
          AppError::refused(fmt::format("'utf-8' codec can't decode byte at position {}: invalid utf-8", at)));
    }
    at += point.length;
  }
  return std::string(body);
}

bool probe_controller(const ProxySoftware& software) {
  auto reply = controller_request(software, "GET", "/version", std::nullopt, 2.0);
  // Every failure, time-out and 401 included, reads as no controller here.
  if (!reply || reply->status != 200) return false;
  auto value = json::parse_json_text(reply->body);
  // A version of null still counts; only a missing member gives false.
  return value && value->is_object() && value->get("version") != nullptr;
}

}  // namespace tarvel::imports
