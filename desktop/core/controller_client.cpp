/*
 * Sends one request to the core's controller and returns the status and body, by a way that the
 * endpoint decides: HTTP to a local port, or a call through a service session. The HTTP way writes
 * the request by hand, reads until the connection ends and then parses the whole reply at once.
 * The session way receives a pair of status and body and checks its shape. Both give the same
 * ControllerReply, so the delay test and the proxy selection need not know which was used. An HTTP
 * status such as 404 is not an error at this level; the callers judge it.
 */
#include "desktop/core/controller_client.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <vector>

#include <fmt/format.h>

#include "common/json/py_text.h"
#include "common/json/reader.h"
#include "common/sys/outside_endpoints.h"
#include "common/sys/socket.h"
#include "common/text/unicode.h"
#include "common/text/url_quote.h"

namespace tarvel::core {

namespace {

// Wraps a bad reply as an I/O error, the way network failures are wrapped, and not as an internal
// or refused one.
AppError invalid_data(std::string_view text) {
  return AppError::io(sys::IoError::with_message(sys::IoErrorKind::Other, std::string(text)));
}

// The system's error, not the socket layer's short wording (which the probe and the
// stand-in core speak).
AppError net_error(const sys::NetError& error) { return AppError::io(sys::system_error_of(error)); }

// The codes for a core that could not be reached or did not answer; select_proxy turns them into
// one message.
bool is_io_failure(const AppError& error) {
  using settings::ErrorCode;
  return error.code == ErrorCode::io_error || error.code == ErrorCode::timeout ||
         error.code == ErrorCode::not_found || error.code == ErrorCode::permission_denied;
}

// Digits with an optional leading "+", as Rust's integer parsing takes them.
template <typename T>
std::optional<T> parse_unsigned(std::string_view text, int base) {
  // Only one plus is dropped. std::from_chars takes no sign for an unsigned type, so `-1` fails,
  // and the end check refuses `12x`. Overflow gives no value either: 70000 does not fit a 16-bit
  // status.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Gives at least one piece, even for empty text, which is why lines.front() may be used unchecked.
// The separator must not be empty, or the loop would never advance.
std::vector<std::string_view> split(std::string_view text, std::string_view separator) {
  std::vector<std::string_view> pieces;
  for (std::size_t start = 0;;) {
    std::size_t at = text.find(separator, start);
    if (at == std::string_view::npos) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, at - start));
    start = at + separator.size();
  }
}

}  // namespace

// Expects the complete reply, not a part of it. The body is framed by chunked encoding if that is
// named, otherwise by Content-Length, otherwise it is all that follows the head.
std::expected<ControllerReply, AppError> parse_controller_reply(std::string_view reply) {
  std::size_t head_end = reply.find("\r\n\r\n");
  if (head_end == std::string_view::npos) return std::unexpected(invalid_data(kReplyIncomplete));
  std::string_view head = reply.substr(0, head_end);
  std::string_view body = reply.substr(head_end + 4);
  auto lines = split(head, "\r\n");
  std::string_view status_line = lines.front();
  if (status_line.size() < 5 || !status_line.starts_with("HTTP/")) return std::unexpected(invalid_data(kReplyMalformed));
  // Only the second piece matters: `HTTP/1.1 200 OK` gives 200, and a missing reason text does no
  // harm.
  auto pieces = split(status_line, " ");
  std::optional<std::uint16_t> status;
  if (pieces.size() >= 2) status = parse_unsigned<std::uint16_t>(text::trim_space(pieces[1]), 10);
  if (!status) return std::unexpected(invalid_data(kReplyMalformed));

  std::optional<std::size_t> content_length;
  bool chunked = false;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::size_t colon = lines[i].find(':');
    if (colon == std::string_view::npos) continue;
    std::string name = text::ascii_lower(text::trim_space(lines[i].substr(0, colon)));
    std::string_view value = text::trim_space(lines[i].substr(colon + 1));
    if (name == "content-length") {
      // A length that does not parse is ignored; of several that do, the last one counts.
      if (auto n = parse_unsigned<std::size_t>(value, 10)) content_length = n;
    } else if (name == "transfer-encoding" && text::ascii_lower(value).find("chunked") != std::string::npos) {
      chunked = true;
    }
  }
  ControllerReply out;
  out.status = *status;
  if (chunked) {
    auto decoded = decode_chunked_body(body);
    if (!decoded) return std::unexpected(invalid_data(kReplyMalformed));
    out.body = std::move(*decoded);
  } else if (content_length) {
    // With a length of 5, `abc` is incomplete, and `abcdefg` gives `abcde`, since bytes past the
    // stated length are dropped.
    if (body.size() < *content_length) return std::unexpected(invalid_data(kReplyIncomplete));
    out.body = std::string(body.substr(0, *content_length));
  } else {
    out.body = std::string(body);
  }
  return out;
}

namespace {

// Blocks the caller. The connect, the write and each read get a new deadline of the same length,
// so the whole call can take longer than timeout_seconds.
std::expected<ControllerReply, AppError> request_via_port(std::uint16_t port, const std::string& secret,
                                                          std::string_view method, std::string_view path,
                                                          double timeout_seconds, std::optional<std::string_view> body) {
  // NaN is handled first because converting it to an integer is undefined. The lower bound keeps
  // the step at 1 ms or more, and the upper one keeps the milliseconds within 64 bits.
  double seconds = std::isnan(timeout_seconds) ? 0.001 : std::clamp(timeout_seconds, 0.001, 1e9);
  auto step = std::chrono::milliseconds(static_cast<std::int64_t>(std::ceil(seconds * 1000)));
  auto socket = sys::tcp_connect("127.0.0.1", port, sys::deadline_in(step));
  if (!socket) return std::unexpected(net_error(socket.error()));
  std::string_view payload = body.value_or(std::string_view{});
  // `Connection: close` asks the core to end the connection after its reply, which is how the read
  // loop learns that it is done. `identity` asks for an uncompressed body, as nothing here unpacks
  // one.
  std::string request = fmt::format(
      "{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAccept-Encoding: identity\r\nAuthorization: Bearer {}\r\n"
      "Content-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
      method, path, port, secret, payload.size());
  request += payload;
  if (auto sent = socket->write_all(request, sys::deadline_in(step)); !sent) return std::unexpected(net_error(sent.error()));

  std::string reply;
  std::vector<char> buffer(65536);
  for (;;) {
    auto got = socket->read_some(buffer.data(), buffer.size(), sys::deadline_in(step));
    if (!got) {
      // A closed connection, like a read of 0 bytes, is the normal end of a reply; the parser
      // decides whether the reply is complete.
      if (got.error().kind == sys::NetError::Kind::Closed) break;
      return std::unexpected(net_error(got.error()));
    }
    if (*got == 0) break;
    reply.append(buffer.data(), *got);
    // Checked after each read, so the text can pass the limit by no more than one buffer of 65536
    // bytes.
    if (reply.size() > kMaxControllerReply) return std::unexpected(invalid_data(kReplyTooLarge));
  }
  return parse_controller_reply(reply);
}

// Takes no timeout, so the one given to core_controller_request has no effect on this way.
std::expected<ControllerReply, AppError> request_via_service(settings::ServiceSessionCalls& session,
                                                             std::string_view method, std::string_view path,
                                                             std::optional<std::string_view> body) {
  // A missing body is sent as null, which keeps it apart from an empty one.
  json::Object payload{{"method", json::Value(method)},
                       {"path", json::Value(path)},
                       {"body", body ? json::Value(*body) : json::Value()}};
  auto reply = session.session_request("controller", payload);
  if (!reply) return std::unexpected(reply.error());
  const json::Array* pair = reply->if_array();
  if (pair == nullptr || pair->size() != 2 || !(*pair)[1].is_string()) {
    return std::unexpected(AppError::internal(std::string(kServiceReplyMalformed)));
  }
  const json::Value& status = (*pair)[0];
  std::optional<std::uint64_t> code;
  // The integer may be held as signed or unsigned, so both kinds are tried; a fraction or a text
  // is refused.
  if (status.kind() == json::Kind::U64) code = status.as_u64();
  if (status.kind() == json::Kind::I64 && status.as_i64() >= 0) code = static_cast<std::uint64_t>(status.as_i64());
  // The limit keeps the cast below from wrapping: 65736 would otherwise read as 200.
  if (!code || *code >= 65536) return std::unexpected(AppError::internal(std::string(kServiceReplyMalformed)));
  return ControllerReply{static_cast<std::uint16_t>(*code), (*pair)[1].as_string()};
}

}  // namespace

// Lenient about data that ends early: a cut chunk or a missing closing chunk gives what was
// received. Only a size that is not valid hex, or does not fit 64 bits, is an error. The chunks
// `3`, `abc`, `0` give `abc`.
std::expected<std::string, std::string> decode_chunked_body(std::string_view received) {
  std::string out;
  std::size_t pos = 0;
  while (pos < received.size()) {
    std::size_t line_end = received.find("\r\n", pos);
    if (line_end == std::string_view::npos) line_end = received.size();
    std::string_view size_line = received.substr(pos, line_end - pos);
    // Drops a chunk extension, so `5;x=1` reads as 5. Without a semicolon, find gives npos and the
    // whole line stays.
    size_line = size_line.substr(0, size_line.find(';'));
    std::string_view size_text = text::is_valid_utf8(size_line) ? text::trim_space(size_line) : std::string_view{};
    // A blank size line, or one that is not valid UTF-8, ends the body without an error.
    if (size_text.empty()) break;
    auto size = parse_unsigned<std::uint64_t>(size_text, 16);
    if (!size) {
      std::string quoted;
      for (char c : size_text) {
        if (c == '"' || c == '\\') quoted.push_back('\\');
        quoted.push_back(c);
      }
      return std::unexpected("invalid literal for int() with base 16: \"" + quoted + "\"");
    }
    if (*size == 0) break;
    std::size_t start = std::min(line_end + 2, received.size());
    // The size is capped at the bytes that remain before anything is added to it, so a huge value
    // cannot overflow the position. The 2 added below skips the line break after the chunk.
    std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(*size, received.size() - start));
    out.append(received.substr(start, take));
    std::uint64_t next = start + std::min<std::uint64_t>(*size, received.size() - start) + 2;
    pos = static_cast<std::size_t>(std::min<std::uint64_t>(next, received.size()));
  }
  return out;
}

std::expected<ControllerReply, AppError> core_controller_request(const ControllerEndpoint& endpoint,
                                                                 std::string_view method, std::string_view path,
                                                                 double timeout_seconds,
                                                                 std::optional<std::string_view> body) {
  if (const auto* session = std::get_if<ControllerEndpoint::Session>(&endpoint.target)) {
    // The variant can hold an empty session pointer, which must not be dereferenced below.
    if (!*session) return std::unexpected(AppError::internal(std::string(kServiceReplyMalformed)));
    return request_via_service(**session, method, path, body);
  }
  return request_via_port(std::get<std::uint16_t>(endpoint.target), endpoint.secret, method, path, timeout_seconds, body);
}

std::expected<std::uint64_t, AppError> test_route_delay(const ControllerEndpoint& endpoint, std::string_view proxy,
                                                        std::optional<std::string_view> url) {
  std::string target = url && !url->empty() ? std::string(*url) : sys::outside_endpoints().delay_target;
  // Name and target are both quoted, since a `?` or `&` in them would otherwise change the query.
  std::string path = fmt::format("/proxies/{}/delay?url={}&timeout={}&expected=204", text::url_quote(proxy, false),
                                 text::url_quote(target, true), 5000);
  // The core is told to give up after 5000 ms, inside the 7 seconds allowed here, so a slow proxy
  // can come back as a 504 before this side stops waiting.
  auto reply = core_controller_request(endpoint, "GET", path, 7.0);
  if (!reply) return std::unexpected(reply.error());
  if (reply->status == 504) {
    return std::unexpected(AppError::io(sys::IoError::with_message(sys::IoErrorKind::TimedOut, std::string(kDelayTimeout))));
  }
  if (reply->status != 200) return std::unexpected(AppError::refused(std::string(kNoDelay)));
  auto value = json::parse_json_text(reply->body);
  if (!value) return std::unexpected(AppError::invalid_json(value.error()));
  if (const json::Value* delay = value->get("delay")) {
    // A missing, negative or fractional delay counts as no delay.
    if (delay->kind() == json::Kind::U64) return delay->as_u64();
    if (delay->kind() == json::Kind::I64 && delay->as_i64() >= 0) return static_cast<std::uint64_t>(delay->as_i64());
  }
  return std::unexpected(AppError::refused(std::string(kNoDelay)));
}

// The group goes into the path unquoted, so callers must pass a name that needs no quoting, as
// `tarvel-dns` does.
std::expected<void, AppError> select_proxy(const ControllerEndpoint& endpoint, std::string_view group,
                                           std::string_view member) {
  json::PyJsonOptions options;
  // Member names may hold any script; escaping them keeps the request body plain ASCII.
  options.ensure_ascii = true;
  std::string body = json::py_json_dumps(json::Value(json::Object{{"name", json::Value(member)}}), options);
  auto reply = core_controller_request(endpoint, "PUT", "/proxies/" + std::string(group), 2.0, body);
  if (!reply) {
    if (is_io_failure(reply.error())) return std::unexpected(AppError::refused(std::string(kSelectUnreachable)));
    return std::unexpected(reply.error());
  }
  if (reply->status != 200 && reply->status != 204) return std::unexpected(AppError::refused(std::string(kSelectRefused)));
  return {};
}

}  // namespace tarvel::core
