// A started core: a child process of the application, a child being stopped, or a core
// that the TUN service runs for this application, reached through its session.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

#include "common/sync/channel.h"
#include "common/sys/process.h"
#include "desktop/platform/process_alive.h"
#include "desktop/platform/tun_service.h"
#include "desktop/settings/route_endpoint.h"

namespace tarvel::core {

using settings::AppError;

inline constexpr std::string_view kConfigNotReceived = "内核未能及时接收配置。";

// The desktop side of a core the service started for this connection.
class ServiceCoreSession : public settings::ServiceSessionCalls {
 public:
  using AliveQuery = std::function<std::expected<std::optional<std::uint64_t>, AppError>(std::uint32_t)>;
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  struct Parts {
    std::optional<std::string> worker_text;
    std::shared_ptr<platform::TunServiceSession> connection;
    std::shared_ptr<platform::TunServiceLink> link;
    std::optional<std::jthread> follower;
    std::uint64_t creation_time = 0;  // 0: not known
    std::uint32_t pid = 0;
    bool system_guard = false;
    AliveQuery query_alive = platform::query_process_alive;
    Clock clock = std::chrono::steady_clock::now;
  };
  explicit ServiceCoreSession(Parts parts);
  ~ServiceCoreSession() override;

  // 1
  std::expected<json::Value, AppError> session_request(std::string_view op, const json::Object& payload) override;
  // 2: the core is gone; asks the system at most once per 1.5 s.
  bool has_exited();
  // 3: ends the follower, asks the service to stop the core, closes the connection.
  std::expected<void, AppError> stop();
  // 4
  bool system_guard() const { return system_guard_.load(); }
  // Set only after the service accepted a guard switch for this core.
  void set_system_guard(bool on) { system_guard_.store(on); }
  // 5
  std::uint32_t pid() const { return pid_; }
  const std::optional<std::string>& worker_text() const { return worker_text_; }

 private:
  std::optional<std::string> worker_text_;
  std::shared_ptr<platform::TunServiceSession> connection_;
  std::shared_ptr<platform::TunServiceLink> link_;
  std::mutex follower_mutex_;
  std::optional<std::jthread> follower_;
  std::mutex liveness_mutex_;
  bool gone_ = false;
  std::uint64_t creation_time_ = 0;
  std::chrono::steady_clock::time_point last_check_;
  std::uint32_t pid_ = 0;
  std::atomic<bool> system_guard_{false};
  AliveQuery query_alive_;
  Clock clock_;
};

struct ChildCore {
  sys::Process process;
};
// Only the id, while a stop terminates the child outside the process lock.
struct StoppingCore {
  std::uint32_t pid = 0;
};
using CoreProcess = std::variant<ChildCore, StoppingCore, std::shared_ptr<ServiceCoreSession>>;

// A child core's controller secret: 32 random bytes as base64url without padding (43 characters).
std::string new_controller_secret();

// Ties a just-started child core to the application's life; a failure is logged as a
// warning and the start goes on.
void bind_core_to_job(const sys::Process& process);

// The writer of a child core's configuration: a thread "tarvel-core-config" writes the
// text to the core's standard input, closes it and reports once.
class CoreConfigWriter {
 public:
  // An I/O error when the thread cannot be started.
  static std::expected<CoreConfigWriter, AppError> start(sys::PipeEnd input, std::string text);
  // The write's result, or "内核未能及时接收配置。" when none came within `limit`.
  std::expected<void, AppError> wait(std::chrono::milliseconds limit = std::chrono::seconds(8));

 private:
  using Result = std::optional<sys::IoError>;  // none: written
  explicit CoreConfigWriter(sync::Receiver<Result> result) : result_(std::move(result)) {}
  sync::Receiver<Result> result_;
};

}  // namespace tarvel::core
