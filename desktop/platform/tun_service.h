// The desktop's side of the TUN service pipe, as the engine and the guard code use it:
// finding the service, proving that the server is the registered service, the version
// handshake, frames, the session that the threads driving one service-run core share,
// the one-shot calls, the guard timing line and the copy of the service core's log.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "common/json/value.h"
#include "common/sync/signals.h"
#include "common/sys/service_manager.h"
#include "desktop/platform/tun_pipe.h"
#include "desktop/settings/app_error.h"
#include "desktop/settings/profile_actions.h"
#include "desktop/settings/transfer_services.h"

namespace tarvel::platform {

using settings::AppError;

inline constexpr std::string_view kTunServiceName = "TarvelTunService";
inline constexpr std::size_t kMaxTunFrame = 16'777'216;
inline constexpr std::size_t kTunLogChunk = 65'536;

inline constexpr std::string_view kTunConnectFailed = "无法连接 Tarvel TUN 服务，请检查服务状态。";
inline constexpr std::string_view kTunIdentityFailed = "无法确认 Tarvel TUN 服务身份。";
inline constexpr std::string_view kTunProtocolOld = "Tarvel TUN 服务协议版本过旧，请修复服务。";
inline constexpr std::string_view kTunFrameTooLarge = "TUN 服务消息过大。";
inline constexpr std::string_view kTunWriteFailed = "无法写入 TUN 服务连接。";
inline constexpr std::string_view kTunReplyInvalid = "TUN 服务回复格式无效。";
inline constexpr std::string_view kTunReplyNoValue = "KeyError: 'value'";
inline constexpr std::string_view kTunTimeout = "TUN 服务响应超时";
inline constexpr std::string_view kTunSessionEnded = "TUN 服务会话已结束。";
inline constexpr std::string_view kTunSessionTimedOut = "Tarvel TUN 服务响应超时，连接已关闭。";
inline constexpr std::string_view kTunSessionBroken = "与 Tarvel TUN 服务的连接已关闭。";
#ifdef _WIN32
inline constexpr std::string_view kTunPolicyMissing = "请使用当前商业版安装包安装或修复 TUN 服务。";
#else
// Linux repairs the service through the TUN switch, which reinstalls it with the root helper.
inline constexpr std::string_view kTunPolicyMissing =
    "Tarvel TUN 服务与当前桌面版不配套，请重新开启顶栏的「TUN」开关修复服务。";
#endif
inline constexpr std::string_view kTunLogInvalid = "TUN 服务日志格式无效。";

// A pipe stream whose server passed the identity check and the version handshake; only
// connect_tun_service makes one.
struct TunServiceConnection {
  PipeStream stream;
};

// Where the service core's log is copied: the local file it is appended to, when one is
// open, and how many bytes of the service's log have been copied.
struct LogSink {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file{nullptr, &std::fclose};
  std::uint64_t offset = 0;
};

// The pipe client's own part of a session: the connection, its turns and the log sink.
// Requests take turns: ordinary ones first in order of arrival; log reads and latency
// tests in a background lane that gets a turn after eight ordinary ones in a row.
struct TunServicePipeState {
  explicit TunServicePipeState(TunServiceConnection verified) : connection(std::move(verified)) {}

  std::mutex turn_mutex;
  std::condition_variable turn_changed;
  std::uint64_t next_ticket[2] = {0, 0};  // ordinary, background
  std::uint64_t serving[2] = {0, 0};
  std::uint8_t ordinary_in_a_row = 0;
  bool busy = false;

  std::mutex connection_mutex;
  std::optional<TunServiceConnection> connection;

  std::mutex log_mutex;
  LogSink log_sink;
};

// One open, verified connection to the service, shared by the core's session, its log
// follower and every thread that calls the core.
struct TunServiceSession {
  // Set once a request on this session has failed at the pipe; never cleared.
  std::atomic<bool> closed{false};
  // The log follower waits on it between rounds.
  sync::StopSignal stop;

  // The pipe's state, none once the session has dropped it. Each request holds its own
  // reference for its whole length, so a stop or a failed start may drop the session's
  // while a request is in flight or waiting for its turn.
  std::shared_ptr<TunServicePipeState> pipe() const;
  void set_pipe(std::shared_ptr<TunServicePipeState> state);
  void drop_pipe();

 private:
  mutable std::mutex pipe_mutex_;
  std::shared_ptr<TunServicePipeState> pipe_;
};

// Opens the pipe, checks the server's identity and protocol version.
std::expected<std::shared_ptr<TunServiceSession>, AppError> connect_tun_service();
// One request {"op": op, payload members} and its reply's value.
std::expected<json::Value, AppError> tun_service_request(TunServiceSession& session, std::string_view op,
                                                         const json::Object& payload);
// Over the session when given, else over the published running session while it is open,
// else one-shot; the payload is {"spec": spec} for "guard_set". A failure over a session is
// that session's own error. A one-shot guard_set that installs a policy first wants the
// service to support mail verdicts and the filtering platform; a service that cannot be
// reached for that question gives its own error.
std::expected<json::Value, AppError> tun_service_call(std::string_view op, std::optional<json::Value> spec,
                                                      std::shared_ptr<TunServiceSession> session);
// The service core's log is copied into this file (opened for appending, made when
// missing); without one the copy only advances the offset.
std::expected<void, AppError> open_tun_service_log_file(TunServiceSession& session, const std::filesystem::path& path);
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
  // Names the local file the copied log is appended to; links without a pipe keep none.
  virtual std::expected<void, AppError> open_log_file(TunServiceSession&, const std::filesystem::path&) { return {}; }
};

// The application's link: the pipe client itself.
class PipeTunServiceLink final : public TunServiceLink {
 public:
  std::expected<json::Value, AppError> request(TunServiceSession& session, std::string_view op,
                                               const json::Object& payload) override {
    return tun_service_request(session, op, payload);
  }
  std::expected<void, AppError> read_log(TunServiceSession& session) override { return read_tun_service_log(session); }
  void follow_log(std::shared_ptr<TunServiceSession> session) override { follow_tun_service_log(std::move(session)); }
  std::expected<void, AppError> open_log_file(TunServiceSession& session, const std::filesystem::path& path) override {
    return open_tun_service_log_file(session, path);
  }
};

// The registry of services the desktop asks: the file-backed one in the services folder
// (`service_manager_dir` of the test endpoints file in test builds).
std::shared_ptr<sys::ServiceManager> tun_service_manager();

// Not registered at all, or the registry or the service's records cannot be read.
enum class ServiceLookupFailure { missing, unavailable };

struct TunServiceHandle {
  std::shared_ptr<sys::ServiceManager> manager;
  std::string name;
};
std::expected<TunServiceHandle, ServiceLookupFailure> open_tun_service();

struct TunServiceStatus {
  std::uint32_t state = 0;
  std::uint32_t pid = 0;
};
// A registered service that never reported, or whose process has gone, is stopped with pid 0.
std::expected<TunServiceStatus, ServiceLookupFailure> query_tun_service();

// "missing", "unavailable", "stopped", "start_pending", "stop_pending", "running",
// "continue_pending", "pause_pending" or "paused". Never fails.
std::string tun_service_state();
// The machine's capture rights: root, or the TUN service reporting "running".
class MachineCaptureRights final : public settings::CaptureRights {
 public:
  bool is_user_an_admin() override;
  std::string tun_service_state() override { return platform::tun_service_state(); }
};

// The program path the service is registered with (possibly empty); none when it cannot be read.
std::optional<std::string> tun_service_binary_path();

// {"op": op, then the payload's members in their order}.
json::Object build_service_request(std::string_view op, const json::Object& payload);
// The length as 4 bytes little-endian and the compact UTF-8 text.
std::expected<std::string, AppError> encode_frame(const json::Object& request);
std::expected<void, sys::IoError> write_frame(PipeStream& stream, std::string_view bytes);
std::expected<json::Value, AppError> read_frame(PipeStream& stream);
std::expected<json::Value, AppError> reply_value(const json::Value& reply);
// Seconds the whole exchange of one request may take.
std::uint32_t request_timeout(std::string_view op);

// Bytes of the service core's log copied so far.
std::uint64_t tun_service_log_offset(TunServiceSession& session);

// The session of the service-run core, lent to its holder for a request or a short run of
// them: while a lease lives, the session is not withdrawn, so a stop cannot close it under
// the holder. An empty lease means no open session is published.
class TunSessionLease {
 public:
  TunSessionLease() = default;
  explicit TunSessionLease(std::shared_ptr<TunServiceSession> session) : session_(std::move(session)) {}
  ~TunSessionLease();
  TunSessionLease(TunSessionLease&& other) noexcept : session_(std::exchange(other.session_, nullptr)) {}
  TunSessionLease& operator=(TunSessionLease&& other) noexcept;
  TunSessionLease(const TunSessionLease&) = delete;
  TunSessionLease& operator=(const TunSessionLease&) = delete;

  const std::shared_ptr<TunServiceSession>& session() const { return session_; }
  explicit operator bool() const { return session_ != nullptr; }

 private:
  std::shared_ptr<TunServiceSession> session_;
};

// The service serves one connection at a time, so while a service-run core's session holds
// it every request goes over that session. Its owner publishes it as soon as it is made and
// withdraws it before it is closed; withdrawing waits until the leases are returned, so it
// must not be called by a thread that holds one.
void publish_running_tun_session(std::shared_ptr<TunServiceSession> session);
// Withdraws `session` if it is the one published; a later one stays.
void withdraw_running_tun_session(const std::shared_ptr<TunServiceSession>& session);
// A lease of the published session while it is open; empty otherwise.
TunSessionLease lease_running_tun_session();
// Publishes `session`, or with null withdraws whichever is published.
void set_running_tun_session(std::shared_ptr<TunServiceSession> session);

// The information line after a guard operation: its time and the guard core's steps;
// nothing for a quick operation without steps.
void log_service_timings(std::string_view op, std::chrono::nanoseconds took,
                         const std::expected<json::Value, AppError>& timings);
// Ending a service-run core: the follower is stopped and joined, then, while the session
// is open, op stop and a last copy of the log, whose result is the result.
std::expected<void, AppError> stop_tun_service_core(TunServiceSession& session, std::thread& follower);

// The guard requests of the settings' guard actions over the real service link: over
// `session` when given, else one-shot.
class TunGuardServiceLink final : public settings::GuardServiceLink {
 public:
  explicit TunGuardServiceLink(std::shared_ptr<TunServiceSession> session = nullptr) : session_(std::move(session)) {}
  std::expected<json::Value, AppError> call(std::string_view op, const std::optional<json::Value>& spec) override;
  void log_service_timings(std::string_view op, std::chrono::nanoseconds took,
                           const std::expected<json::Value, AppError>& timings) override;

 private:
  std::shared_ptr<TunServiceSession> session_;
};

}  // namespace tarvel::platform
