// The desktop's side of the TUN service pipe: finding the service, proving that the
// server is the registered service, the version handshake, frames, and the session that
// the threads driving one service-run core share.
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

#include "common/json/value.h"
#include "common/sync/signals.h"
#include "common/sys/service_manager.h"
#include "desktop/platform/tun_pipe.h"
#include "desktop/settings/app_error.h"
#include "desktop/settings/profile_actions.h"
#include "desktop/settings/route_endpoint.h"

namespace tarvel::platform {

using settings::AppError;

inline constexpr std::string_view kTunServiceName = "TarvelTunService";
inline constexpr std::size_t kMaxTunFrame = 16'777'216;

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
inline constexpr std::string_view kTunPolicyMissing = "请使用当前商业版安装包安装或修复 TUN 服务。";
inline constexpr std::string_view kTunLogInvalid = "TUN 服务日志格式无效。";
inline constexpr std::size_t kTunLogChunk = 65'536;

// A stream whose server passed the identity check and the handshake.
class TunServiceConnection {
 public:
  explicit TunServiceConnection(PipeStream stream) : stream_(std::move(stream)) {}
  PipeStream& stream() { return stream_; }

 private:
  PipeStream stream_;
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
// The program path the service is registered with (possibly empty); none when it cannot be read.
std::optional<std::string> tun_service_binary_path();

std::expected<TunServiceConnection, AppError> connect_tun_service();

// {"op": op, then the payload's members in their order}.
json::Object build_service_request(std::string_view op, const json::Object& payload);
// The length as 4 bytes little-endian and the compact UTF-8 text.
std::expected<std::string, AppError> encode_frame(const json::Object& request);
std::expected<void, sys::IoError> write_frame(PipeStream& stream, std::string_view bytes);
std::expected<json::Value, AppError> read_frame(PipeStream& stream);
std::expected<json::Value, AppError> reply_value(const json::Value& reply);
// Seconds the whole exchange of one request may take.
std::uint32_t request_timeout(std::string_view op);

// Shared by reference count between the engine's core session and every thread calling
// that core. Requests take turns: ordinary ones first in order of arrival; log reads and
// latency tests in a background lane that gets a turn after eight ordinary ones in a row.
class TunServiceSession final : public settings::ServiceSessionCalls {
 public:
  explicit TunServiceSession(TunServiceConnection connection);

  std::expected<json::Value, AppError> session_request(std::string_view op, const json::Object& payload) override;
  // True once a request has failed at the pipe; never cleared.
  bool closed() const { return closed_.load(); }

  // The service core's log is copied into this file (opened for appending, made when
  // missing); without one the copy only advances the offset.
  std::expected<void, AppError> open_log_file(const std::filesystem::path& path);
  // Bytes of the service core's log copied so far.
  std::uint64_t log_offset();
  // Set when the core is being stopped; the log follower ends at its next wait.
  sync::StopSignal& stop_signal() { return stop_; }

 private:
  enum class Lane { ordinary, background };
  friend std::expected<json::Value, AppError> tun_service_request(TunServiceSession& session, std::string_view op,
                                                                  const json::Object& payload);
  friend std::expected<void, AppError> read_tun_service_log(TunServiceSession& session);
  void take_turn(Lane lane);
  void release_turn();

  std::mutex turn_mutex_;
  std::condition_variable turn_changed_;
  std::uint64_t next_ticket_[2] = {0, 0};
  std::uint64_t serving_[2] = {0, 0};
  std::uint8_t ordinary_in_a_row_ = 0;
  bool busy_ = false;

  std::mutex connection_mutex_;
  std::optional<TunServiceConnection> connection_;
  std::atomic<bool> closed_{false};

  std::mutex log_mutex_;
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> log_file_{nullptr, &std::fclose};
  std::uint64_t log_offset_ = 0;

  sync::StopSignal stop_;
};

std::expected<json::Value, AppError> tun_service_request(TunServiceSession& session, std::string_view op,
                                                         const json::Object& payload);

// The engine registers the session of its service-run core here while the core runs (and
// withdraws it with null at stop): the service serves one connection at a time, so
// one-shot calls meanwhile go over that session.
void set_running_tun_session(std::shared_ptr<TunServiceSession> session);
std::shared_ptr<TunServiceSession> running_tun_session();

// A request without payload, or guard_set with {"spec": spec or null}: over `session`
// when given, else one-shot (over the running session while there is a live one). A
// one-shot guard_set that installs a policy first wants the service to support mail
// verdicts and the filtering platform.
std::expected<json::Value, AppError> tun_service_call(std::string_view op, const std::optional<json::Value>& spec,
                                                      const std::shared_ptr<TunServiceSession>& session = nullptr);

// "{step} {ms} ms" of each [text, integer] pair joined by " · "; none without such pairs.
std::optional<std::string> format_step_timings(const json::Value& steps);
// The information line after a guard operation: its time and the guard core's steps;
// nothing for a quick operation without steps.
void log_service_timings(std::string_view op, std::chrono::nanoseconds took,
                         const std::expected<json::Value, AppError>& timings);

// Copies what the service core's log has gained since the last copy, chunk by chunk.
std::expected<void, AppError> read_tun_service_log(TunServiceSession& session);
// Body of the log follower thread: a copy about once a second until stopped or failed.
void follow_tun_service_log(std::shared_ptr<TunServiceSession> session);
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
