/*
 * Exchanges JSON frames with the TUN service, one request and one reply at a time. Connecting
 * opens the pipe, checks which process serves it, says hello and hands out a session holding the
 * connection. Each request then takes a turn in one of two lanes and keeps the connection from its
 * first written byte to the end of its reply, since nothing in a reply is matched against a
 * request. A failure to send, receive or parse ends the whole session, while an error carried in a
 * well-formed reply fails that request alone.
 */
#include "desktop/platform/tun_service.h"

#include <fmt/format.h>

#include <chrono>
#include <thread>
#include <utility>

#include "common/json/py_text.h"
#include "common/json/reader.h"
#include "common/log/log.h"
#include "desktop/settings/exception_events.h"

namespace tarvel::platform {

namespace {

constexpr std::string_view kLogTarget = "tarvel.tun_service";

std::string compact_text(const json::Value& value) {
  json::PyJsonOptions options;
  options.separators = std::pair<std::string, std::string>{",", ":"};
  return json::py_json_dumps(value, options);
}

AppError io_other(std::string_view text) {
  return AppError::io(sys::IoError::with_message(sys::IoErrorKind::Other, std::string(text)));
}

// Reads exactly `size` bytes; the pipe ending first is an unexpected end of file.
std::expected<void, sys::IoError> read_exact(PipeStream& stream, char* data, std::size_t size) {
  while (size > 0) {
    auto n = stream.read(data, size);
    if (!n) {
      if (n.error().kind() == sys::IoErrorKind::Interrupted) continue;
      return std::unexpected(n.error());
    }
    // Without this check an ended pipe, which keeps returning 0, would hold the loop forever.
    if (*n == 0) return std::unexpected(sys::IoError::of_kind(sys::IoErrorKind::UnexpectedEof));
    data += *n;
    size -= *n;
  }
  return {};
}

}  // namespace

json::Object build_service_request(std::string_view op, const json::Object& payload) {
  json::Object request;
  request.reserve(payload.size() + 1);
  request.push_back("op", json::Value(op));
  for (const json::Member& m : payload) request.push_back(m.key, m.value);
  return request;
}

// The four header bytes count the text only, lowest byte first: {"op":"hello"} is 14 bytes, so the
// frame is 0E 00 00 00 and the text, 18 bytes in all.
std::expected<std::string, AppError> encode_frame(const json::Object& request) {
  std::string text = compact_text(json::Value(request));
  if (text.size() > kMaxTunFrame) return std::unexpected(AppError::refused(std::string(kTunFrameTooLarge)));
  std::string frame;
  frame.reserve(text.size() + 4);
  auto n = static_cast<std::uint32_t>(text.size());
  for (int i = 0; i < 4; ++i) frame.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
  frame += text;
  return frame;
}

// A write may take only part of the bytes, so the rest is offered again until none is left.
std::expected<void, sys::IoError> write_frame(PipeStream& stream, std::string_view bytes) {
  while (!bytes.empty()) {
    auto n = stream.write(bytes.data(), bytes.size());
    if (!n) {
      if (n.error().kind() == sys::IoErrorKind::Interrupted) continue;
      return std::unexpected(n.error());
    }
    if (*n == 0) return std::unexpected(sys::IoError::with_message(sys::IoErrorKind::Other, std::string(kTunWriteFailed)));
    bytes.remove_prefix(*n);
  }
  return {};
}

std::expected<json::Value, AppError> read_frame(PipeStream& stream) {
  unsigned char header[4];
  if (auto got = read_exact(stream, reinterpret_cast<char*>(header), 4); !got) {
    return std::unexpected(AppError::io(got.error()));
  }
  // The top byte is widened to unsigned before its shift, as a value of 0x80 or more would reach
  // the sign bit of an int.
  std::uint32_t n = header[0] | (header[1] << 8) | (header[2] << 16) | (static_cast<std::uint32_t>(header[3]) << 24);
  // Checked before the body is allocated, so a header cannot ask for more than the limit. The body
  // stays unread, which leaves the stream off a frame boundary and unfit for another request.
  if (n == 0 || n > kMaxTunFrame) return std::unexpected(AppError::refused(std::string(kTunFrameTooLarge)));
  std::string body(n, '\0');
  if (auto got = read_exact(stream, body.data(), n); !got) return std::unexpected(AppError::io(got.error()));
  auto parsed = json::parse_json_text(body);
  if (!parsed) return std::unexpected(AppError::invalid_json(parsed.error()));
  return std::move(*parsed);
}

// An error member wins over a value member. An error that is not a string is passed on as its
// compact JSON text.
std::expected<json::Value, AppError> reply_value(const json::Value& reply) {
  if (!reply.is_object()) return std::unexpected(AppError::internal(std::string(kTunReplyInvalid)));
  if (const json::Value* error = reply.get("error")) {
    return std::unexpected(AppError::refused(error->is_string() ? error->as_string() : compact_text(*error)));
  }
  if (const json::Value* value = reply.get("value")) return *value;
  return std::unexpected(AppError::internal(std::string(kTunReplyNoValue)));
}

// Seconds for the whole exchange, writing the request and reading the reply together.
std::uint32_t request_timeout(std::string_view op) {
  if (op == "stop" || op == "guard_status") return 60;
  if (op == "start") return 120;
  if (op == "reload" || op == "guard_set") return 90;
  if (op == "guard_switch") return 240;
  return 30;
}

std::expected<std::shared_ptr<TunServiceSession>, AppError> connect_tun_service() {
  using Clock = std::chrono::steady_clock;
  // Set once, so failed opens and failed hellos share the same three seconds. It limits when a new
  // attempt may start, not how long a hello may take.
  const Clock::time_point retry_until = Clock::now() + std::chrono::seconds(3);
  const std::filesystem::path path = tun_pipe_path();
  for (;;) {
    std::optional<PipeStream> stream;
    for (;;) {
      auto opened = open_pipe(path, std::string(kTunTimeout));
      if (opened) {
        stream.emplace(std::move(*opened));
        break;
      }
      // The time is checked after the attempt, so at least one open is made each time round.
      if (opened.error() == PipeOpenFailure::other || Clock::now() >= retry_until) {
        return std::unexpected(io_other(kTunConnectFailed));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }

    // Anyone may create a socket of that name while the service is stopped: only the
    // registered service's own process, running as root, counts.
    auto status = query_tun_service();
    std::optional<PipePeer> peer = stream->peer();
    // Nothing is sent until this holds. The user id alone would admit any root process; the
    // process id ties the pipe to the service, and 0 never counts as a match.
    if (!status || status->pid == 0 || !peer || peer->uid != 0 || peer->pid != status->pid) {
      return std::unexpected(io_other(kTunIdentityFailed));
    }

    // The stream's first deadline began at the open; this gives the hello its full 30 s after the
    // service query.
    stream->set_deadline(std::chrono::seconds(30));
    auto hello = encode_frame(build_service_request("hello", {}));
    if (!hello) return std::unexpected(hello.error());
    auto sent = write_frame(*stream, *hello);
    std::expected<json::Value, AppError> reply =
        sent ? read_frame(*stream) : std::unexpected(AppError::io(sent.error()));
    if (!reply) {
      // A socket's waiting connections are dropped when the service takes another client and
      // stops listening, where a pipe of one instance would have answered busy: the same wait.
      if (reply.error().code == settings::ErrorCode::io_error && Clock::now() < retry_until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      return std::unexpected(reply.error());
    }
    bool passes = false;
    if (reply->is_object() && reply->get("error") == nullptr) {
      const json::Value* value = reply->get("value");
      const json::Value* protocol = value != nullptr && value->is_object() ? value->get("protocol") : nullptr;
      // Protocol 1 is refused, 2 and above pass; a missing or non-integer protocol counts as too
      // old.
      passes = protocol != nullptr && protocol->is_u64() && protocol->as_u64() >= 2;
    }
    if (!passes) return std::unexpected(AppError::refused(std::string(kTunProtocolOld)));
    auto session = std::make_shared<TunServiceSession>();
    session->set_pipe(std::make_shared<TunServicePipeState>(TunServiceConnection{std::move(*stream)}));
    return session;
  }
}

// The copy keeps the state alive for a request under way even if the session drops its own
// reference.
std::shared_ptr<TunServicePipeState> TunServiceSession::pipe() const {
  std::lock_guard lock(pipe_mutex_);
  return pipe_;
}

void TunServiceSession::set_pipe(std::shared_ptr<TunServicePipeState> state) {
  std::lock_guard lock(pipe_mutex_);
  pipe_ = std::move(state);
}

void TunServiceSession::drop_pipe() {
  // Declared outside the locked block, so if this was the last reference the state is destroyed
  // after the mutex is released.
  std::shared_ptr<TunServicePipeState> dropped;
  {
    std::lock_guard lock(pipe_mutex_);
    dropped.swap(pipe_);
  }
}

namespace {

enum Lane : std::size_t { ordinary = 0, background = 1 };

// Tickets keep each lane in order of arrival. Ordinary requests go before background ones until
// eight have run in a row; then a waiting background request gets the next turn and the count
// restarts at 0.
void take_turn(TunServicePipeState& pipe, Lane lane) {
  std::unique_lock lock(pipe.turn_mutex);
  const std::uint64_t ticket = pipe.next_ticket[lane]++;
  pipe.turn_changed.wait(lock, [&] {
    if (pipe.busy || pipe.serving[lane] != ticket) return false;
    const bool fair_share_used = pipe.ordinary_in_a_row >= 8;
    // In either lane, next_ticket equal to serving means that nobody there is waiting.
    if (lane == ordinary) return !(fair_share_used && pipe.next_ticket[background] != pipe.serving[background]);
    return pipe.next_ticket[ordinary] == pipe.serving[ordinary] || fair_share_used;
  });
  pipe.busy = true;
  pipe.serving[lane] = ticket + 1;
  if (lane == background) {
    // The count stops at 255, since every value from 8 up has the same effect.
    pipe.ordinary_in_a_row = 0;
  } else if (pipe.ordinary_in_a_row < 255) {
    ++pipe.ordinary_in_a_row;
  }
}

void release_turn(TunServicePipeState& pipe) {
  {
    std::lock_guard lock(pipe.turn_mutex);
    pipe.busy = false;
  }
  // Only one waiter may hold the ticket that can go next, so waking a single thread could pick the
  // wrong one and leave the queue asleep.
  pipe.turn_changed.notify_all();
}

// Log reads and latency tests through the core's controller.
Lane lane_of(std::string_view op, const json::Object& payload) {
  if (op == "log") return background;
  if (op != "controller") return ordinary;
  const json::Value* method = payload.find("method");
  const json::Value* path = payload.find("path");
  // A GET whose path holds "/delay?" goes to the background lane; the same path with another
  // method stays ordinary.
  if (method != nullptr && method->is_string() && method->as_string() == "GET" && path != nullptr &&
      path->is_string() && path->as_string().find("/delay?") != std::string::npos) {
    return background;
  }
  return ordinary;
}

}  // namespace

std::expected<json::Value, AppError> tun_service_request(TunServiceSession& session, std::string_view op,
                                                         const json::Object& payload) {
  const std::shared_ptr<TunServicePipeState> held = session.pipe();
  if (session.closed.load() || !held) return std::unexpected(io_other(kTunSessionEnded));
  TunServicePipeState& pipe = *held;
  const Lane lane = lane_of(op, payload);
  // Encoded before queueing, so an oversized request fails without taking a turn or ending the
  // session.
  auto frame = encode_frame(build_service_request(op, payload));
  if (!frame) return std::unexpected(frame.error());

  take_turn(pipe, lane);
  std::unique_lock slot(pipe.connection_mutex);
  // Checked again because a request ahead of this one may have failed and closed the session
  // during the wait.
  if (!pipe.connection || session.closed.load()) {
    slot.unlock();
    release_turn(pipe);
    return std::unexpected(io_other(kTunSessionEnded));
  }
  PipeStream& stream = pipe.connection->stream;
  // The clock starts once the turn is ours, so time spent queueing is not charged to the request.
  stream.set_deadline(std::chrono::seconds(request_timeout(op)));
  std::expected<json::Value, AppError> reply = [&]() -> std::expected<json::Value, AppError> {
    if (auto sent = write_frame(stream, *frame); !sent) return std::unexpected(AppError::io(sent.error()));
    return read_frame(stream);
  }();
  if (reply) {
    slot.unlock();
    auto value = reply_value(*reply);
    release_turn(pipe);
    return value;
  }
  // After a failure the stream may hold half a frame or a late reply that the next request would
  // take for its own, so the connection is given up. This happens before the turn is released, so
  // the next in line finds the session ended.
  session.closed.exchange(true);
  pipe.connection.reset();
  slot.unlock();
  const AppError& error = reply.error();
  settings::record_exception("connection.tun_service", settings::error_code(error));
  if (log::enabled(log::Level::Warning)) {
    log::warning(kLogTarget, fmt::format("TUN 服务请求 {} 失败，会话已关闭：{}", op, error.message));
  }
  // Each way out after take_turn must release the turn, or later requests would wait forever.
  release_turn(pipe);
  return std::unexpected(
      io_other(error.code == settings::ErrorCode::timeout ? kTunSessionTimedOut : kTunSessionBroken));
}

}  // namespace tarvel::platform
