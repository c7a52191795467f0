// What the desktop builds on the pipe client: one-shot and session calls, the guard
// timing line, and the copy of a service-run core's log.
#include <fmt/format.h>

#include <cerrno>
#include <condition_variable>
#include <limits>

#include "common/log/log.h"
#include "common/text/base64.h"
#include "desktop/platform/tun_service.h"

namespace tarvel::platform {

namespace {

// Log target of the timing line; sinks receive it beside the message, and the tests compare it.
constexpr std::string_view kLogTarget = "tarvel.tun_service";

// The published session and the leases out on it. Only one session is published at a
// time, and a withdrawal waits for its leases, so the count belongs to the published one
// (or to the one being withdrawn).
struct Publication {
  // Guards both `session` and `leases`, so a lease is counted in the same step that finds the
  // session open.
  std::mutex mutex;
  // Signalled whenever a lease is returned; a withdrawal sleeps on it until the count reaches
  // zero.
  std::condition_variable returned;
  std::shared_ptr<TunServiceSession> session;
  std::size_t leases = 0;
};

Publication& publication() {
  static Publication* const shared = new Publication();  // never destroyed: detached threads may hold leases
  return *shared;
}

// Only a JSON `true` counts. An absent member, null or the number 1 is a no, so {"wfp":1} does not
// pass as support.
bool is_true(const json::Value* v) { return v != nullptr && v->is_bool() && v->as_bool(); }

// Tells a service that could not be reached or did not complete the exchange from one that
// answered with an error. tun_service_call passes the former on unchanged and reads the latter as
// missing support.
bool is_io_failure(const AppError& error) {
  using settings::ErrorCode;
  return error.code == ErrorCode::io_error || error.code == ErrorCode::timeout ||
         error.code == ErrorCode::not_found || error.code == ErrorCode::permission_denied;
}

// Makes a connection for one request alone. The local session object owns the pipe state, so the
// `stream` reference stays valid until the function returns.
std::expected<json::Value, AppError> one_shot(std::string_view op, const json::Object& payload) {
  auto connection = connect_tun_service();
  if (!connection) return std::unexpected(connection.error());
  PipeStream& stream = (*connection)->pipe()->connection->stream;
  // Set before the write, so one time limit covers sending and reading together. The handshake has
  // already finished inside connect_tun_service.
  stream.set_deadline(std::chrono::seconds(request_timeout(op)));
  auto frame = encode_frame(build_service_request(op, payload));
  if (!frame) return std::unexpected(frame.error());
  if (auto sent = write_frame(stream, *frame); !sent) return std::unexpected(AppError::io(sent.error()));
  auto reply = read_frame(stream);
  // Closed before the result is looked at, so a failed read and a good reply both free the service
  // for the next connection.
  stream.close();
  if (!reply) return std::unexpected(reply.error());
  return reply_value(*reply);
}

// `lock` must hold the publication's mutex. The session is cleared first so that nothing more can
// be lent from it and its count can only fall; the wait then releases the mutex, which returning
// leases need.
void withdraw_locked(std::unique_lock<std::mutex>& lock) {
  Publication& p = publication();
  p.session = nullptr;
  p.returned.wait(lock, [&] { return p.leases == 0; });
}

}  // namespace

TunSessionLease::~TunSessionLease() {
  // A lease that was moved from or never filled was not counted, or its count has passed to
  // another lease, so it must not lower the number.
  if (!session_) return;
  Publication& p = publication();
  std::lock_guard lock(p.mutex);
  --p.leases;
  p.returned.notify_all();
}

TunSessionLease& TunSessionLease::operator=(TunSessionLease&& other) noexcept {
  if (this != &other) {
    // The old lease moves into `gone`, whose destructor returns it at the end of this block.
    // Simply overwriting `session_` would leave the count too high and a later withdrawal waiting
    // forever.
    TunSessionLease gone(std::move(*this));
    session_ = std::exchange(other.session_, nullptr);
  }
  return *this;
}

void publish_running_tun_session(std::shared_ptr<TunServiceSession> session) {
  Publication& p = publication();
  std::unique_lock lock(p.mutex);
  // Publishing the same session again does not wait, and its leases stay counted. A different one
  // must first get back the leases of its predecessor.
  if (p.session && p.session != session) withdraw_locked(lock);
  p.session = std::move(session);
}

void withdraw_running_tun_session(const std::shared_ptr<TunServiceSession>& session) {
  Publication& p = publication();
  std::unique_lock lock(p.mutex);
  // The null test matters when nothing is published: two null pointers would otherwise compare
  // equal.
  if (!session || p.session != session) return;
  withdraw_locked(lock);
}

TunSessionLease lease_running_tun_session() {
  Publication& p = publication();
  std::lock_guard lock(p.mutex);
  // A closed session may still be published until its owner withdraws it; the empty lease sends
  // the caller to a new connection.
  if (!p.session || p.session->closed.load()) return {};
  // The only place where the count rises. A lease built straight from a session would be
  // subtracted on destruction without ever having been added.
  ++p.leases;
  return TunSessionLease(p.session);
}

void set_running_tun_session(std::shared_ptr<TunServiceSession> session) {
  if (session) {
    publish_running_tun_session(std::move(session));
    return;
  }
  Publication& p = publication();
  std::unique_lock lock(p.mutex);
  if (p.session) withdraw_locked(lock);
}

std::expected<json::Value, AppError> tun_service_call(std::string_view op, std::optional<json::Value> spec,
                                                      std::shared_ptr<TunServiceSession> session) {
  json::Object payload;
  // Other operations ignore `spec`. An absent spec is sent as an explicit null, which removes the
  // policy.
  if (op == "guard_set") payload.push_back("spec", spec.value_or(json::Value()));
  if (session) return tun_service_request(*session, op, payload);
  // The lease lives until the request has returned, so a withdrawal on another thread waits for
  // the reply.
  if (TunSessionLease running = lease_running_tun_session()) return tun_service_request(*running.session(), op, payload);
  if (op == "guard_set" && spec && !spec->is_null()) {
    // The recursion ends after one level, since this operation is not guard_set. Removing a
    // policy, with an absent or null spec, skips the question.
    auto policy = tun_service_call("service_policy", std::nullopt, nullptr);
    // A service that cannot be reached says nothing about what it supports: the failed
    // connection or exchange is the answer, not a missing policy.
    if (!policy && is_io_failure(policy.error())) return std::unexpected(policy.error());
    if (!policy || !policy->is_object() || !is_true(policy->get("mail_verdict")) || !is_true(policy->get("wfp"))) {
      return std::unexpected(AppError::internal(std::string(kTunPolicyMissing)));
    }
  }
  return one_shot(op, payload);
}

std::optional<std::string> format_step_timings(const json::Value& steps) {
  if (!steps.is_array()) return std::nullopt;
  std::string text;
  bool any = false;
  for (const json::Value& step : steps.as_array()) {
    // Entries of the wrong shape are skipped, not treated as an error, and elements after the
    // second are ignored.
    if (!step.is_array() || step.as_array().size() < 2) continue;
    const json::Value& name = step.as_array()[0];
    const json::Value& ms = step.as_array()[1];
    if (!name.is_string()) continue;
    std::int64_t n = 0;
    // Any signed integer is taken, negative ones too. An unsigned value counts only if it fits:
    // 9223372036854775807 is kept, 9223372036854775808 and 1.5 are skipped.
    if (ms.is_i64()) {
      n = ms.as_i64();
    } else if (ms.is_u64() && ms.as_u64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      n = static_cast<std::int64_t>(ms.as_u64());
    } else {
      continue;
    }
    if (any) text += " · ";
    text += fmt::format("{} {} ms", name.as_string(), n);
    any = true;
  }
  if (!any) return std::nullopt;
  return text;
}

void log_service_timings(std::string_view op, std::chrono::nanoseconds took,
                         const std::expected<json::Value, AppError>& timings) {
  std::optional<std::string> steps;
  if (timings && timings->is_object()) {
    if (const json::Value* guard = timings->get("guard")) steps = format_step_timings(*guard);
  }
  // With no steps, 999 ms logs nothing and 1000 ms logs the line. Failed timings count as having
  // no steps, so a slow operation is still reported.
  if (!steps && took < std::chrono::seconds(1)) return;
  if (!log::enabled(log::Level::Info)) return;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
  log::info(kLogTarget, fmt::format("TUN 服务 {} 用时 {} ms{}", op, ms, steps ? "；熔断内核启动分段：" + *steps : ""));
}

std::expected<void, AppError> open_tun_service_log_file(TunServiceSession& session, const std::filesystem::path& path) {
  const std::shared_ptr<TunServicePipeState> pipe = session.pipe();
  if (!pipe) return std::unexpected(AppError::io(sys::IoError::with_message(sys::IoErrorKind::Other, std::string(kTunSessionEnded))));
  // Binary append keeps what the file already holds and writes the log's bytes untranslated.
  std::FILE* file = std::fopen(path.c_str(), "ab");
  if (file == nullptr) return std::unexpected(AppError::io(sys::IoError::os(errno)));
  std::lock_guard lock(pipe->log_mutex);
  // Closes the file that was open before. The offset is left alone, so copying goes on where it
  // was instead of starting over.
  pipe->log_sink.file.reset(file);
  return {};
}

std::uint64_t tun_service_log_offset(TunServiceSession& session) {
  const std::shared_ptr<TunServicePipeState> pipe = session.pipe();
  if (!pipe) return 0;
  std::lock_guard lock(pipe->log_mutex);
  return pipe->log_sink.offset;
}

// Each round asks from the current offset and stops at the first chunk shorter than kTunLogChunk.
// A log of exactly 65,536 bytes therefore takes two requests, the second returning nothing.
std::expected<void, AppError> read_tun_service_log(TunServiceSession& session) {
  for (;;) {
    json::Object payload;
    payload.push_back("offset", json::Value::u64(tun_service_log_offset(session)));
    auto value = tun_service_request(session, "log", payload);
    if (!value) return std::unexpected(value.error());
    if (!value->is_string()) return std::unexpected(AppError::internal(std::string(kTunLogInvalid)));
    auto bytes = text::base64_decode_described(value->as_string());
    if (!bytes) return std::unexpected(AppError::refused("Incorrect padding: " + bytes.error()));
    // The session may have dropped its state since the request went through.
    const std::shared_ptr<TunServicePipeState> held = session.pipe();
    if (!held) return std::unexpected(AppError::io(sys::IoError::with_message(sys::IoErrorKind::Other, std::string(kTunSessionEnded))));
    TunServicePipeState& pipe = *held;
    std::lock_guard lock(pipe.log_mutex);
    if (pipe.log_sink.file && !bytes->empty()) {
      std::FILE* file = pipe.log_sink.file.get();
      // Cleared so that a failed write which sets no errno is reported as a general I/O error and
      // not under a stale code.
      errno = 0;
      // The flush brings out a full disk now, while the offset has not moved; otherwise the bytes
      // would count as copied and never be asked for again.
      if (std::fwrite(bytes->data(), 1, bytes->size(), file) != bytes->size() || std::fflush(file) != 0) {
        // The stream's error flag persists until cleared and would outlive this failure.
        std::clearerr(file);
        return std::unexpected(AppError::io(errno != 0 ? sys::IoError::os(errno)
                                                       : sys::IoError::of_kind(sys::IoErrorKind::Other)));
      }
    }
    pipe.log_sink.offset += bytes->size();
    if (bytes->size() < kTunLogChunk) return {};
  }
}

void follow_tun_service_log(std::shared_ptr<TunServiceSession> session) {
  // Waits before the first round, so a session stopped at once causes no log request. Any failed
  // copy ends the thread without reporting the error.
  while (!sync::wait_stop_signal(session->stop, 1.0)) {
    if (!read_tun_service_log(*session)) return;
  }
}

std::expected<void, AppError> stop_tun_service_core(TunServiceSession& session, std::thread& follower) {
  // The follower must be gone before the last copy, so that only one thread reads the offset and
  // appends. The signal comes before the join because it cuts the follower's wait short.
  sync::stop_signal(session.stop);
  if (follower.joinable()) follower.join();
  if (session.closed.load()) return {};
  // Stop goes before the copy so that lines written while the core shuts down are included. If it
  // fails, its error is returned and the last copy is not made.
  if (auto stopped = tun_service_request(session, "stop", {}); !stopped) return std::unexpected(stopped.error());
  return read_tun_service_log(session);
}

std::expected<json::Value, AppError> TunGuardServiceLink::call(std::string_view op,
                                                               const std::optional<json::Value>& spec) {
  return tun_service_call(op, spec, session_);
}

void TunGuardServiceLink::log_service_timings(std::string_view op, std::chrono::nanoseconds took,
                                              const std::expected<json::Value, AppError>& timings) {
  // The qualifier is needed: the bare name would find this member and call itself without end.
  platform::log_service_timings(op, took, timings);
}

}  // namespace tarvel::platform
