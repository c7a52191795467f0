// The desktop's side of the TUN service pipe, as the engine and the guard code use it. The
// pipe client implements these declarations; until it lands, callers are tested with a
// fake `TunServiceLink`.
#pragma once

#include <atomic>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/json/value.h"
#include "common/sync/signals.h"
#include "desktop/settings/app_error.h"

namespace tarvel::platform {

using settings::AppError;

// The pipe client's own part of a session: the connection, its turns and the log sink.
struct TunServicePipeState;

// One open, verified connection to the service, shared by the core's session, its log
// follower and every thread that calls the core.
struct TunServiceSession {
  // Set once a request on this session has failed at the pipe; never cleared.
  std::atomic<bool> closed{false};
  // The log follower waits on it between rounds.
  sync::StopSignal stop;
  std::shared_ptr<TunServicePipeState> pipe;
};

// Opens the pipe, checks the server's identity and protocol version.
std::expected<std::shared_ptr<TunServiceSession>, AppError> connect_tun_service();
// One request {"op": op, payload members} and its reply's value.
std::expected<json::Value, AppError> tun_service_request(TunServiceSession& session, std::string_view op,
                                                         const json::Object& payload);
// Over the session when given, else one-shot; the payload is {"spec": spec} for "guard_set".
std::expected<json::Value, AppError> tun_service_call(std::string_view op, std::optional<json::Value> spec,
                                                      std::shared_ptr<TunServiceSession> session);
// Appends the service core's log, from the session's offset on, to the local core log.
std::expected<void, AppError> read_tun_service_log(TunServiceSession& session);
// Body of the log follower thread: copies the log until the session's stop signal is set.
void follow_tun_service_log(std::shared_ptr<TunServiceSession> session);
// "{step} {ms} ms" entries joined with " · "; none without a valid [text, integer] pair.
std::optional<std::string> format_step_timings(const json::Value& steps);

// What a core run by the service needs of the pipe client; the application's link calls
// the functions above.
class TunServiceLink {
 public:
  virtual ~TunServiceLink() = default;
  virtual std::expected<json::Value, AppError> request(TunServiceSession& session, std::string_view op,
                                                       const json::Object& payload) = 0;
  virtual std::expected<void, AppError> read_log(TunServiceSession& session) = 0;
  virtual void follow_log(std::shared_ptr<TunServiceSession> session) = 0;
};

}  // namespace tarvel::platform
