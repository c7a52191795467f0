#include "desktop/core/core_process.h"

#include "common/crypto/random.h"
#include "common/log/log.h"
#include "common/text/base64.h"
#include "common/sync/named_thread.h"
#include "common/sync/spawn_failure.h"
#include "desktop/platform/kill_job.h"

namespace tarvel::core {

ServiceCoreSession::ServiceCoreSession(Parts parts)
    : worker_text_(std::move(parts.worker_text)),
      connection_(std::move(parts.connection)),
      link_(std::move(parts.link)),
      follower_(std::move(parts.follower)),
      creation_time_(parts.creation_time),
      pid_(parts.pid),
      system_guard_(parts.system_guard),
      query_alive_(std::move(parts.query_alive)),
      clock_(std::move(parts.clock)) {
  last_check_ = clock_();
}

ServiceCoreSession::~ServiceCoreSession() {
  // A session dropped without a stop is no road to the service any more.
  platform::withdraw_running_tun_session(connection_);
  // Without a stop the follower runs on by itself until its signal is set.
  std::lock_guard lock(follower_mutex_);
  if (follower_) follower_->detach();
}

std::expected<json::Value, AppError> ServiceCoreSession::session_request(std::string_view op,
                                                                         const json::Object& payload) {
  return link_->request(*connection_, op, payload);
}

bool ServiceCoreSession::has_exited() {
  if (connection_->closed.load()) return true;
  std::lock_guard lock(liveness_mutex_);
  if (gone_) return true;
  auto now = clock_();
  if (now - last_check_ < std::chrono::milliseconds(1500)) return false;
  last_check_ = now;
  auto alive = query_alive_(pid_);
  if (!alive) return false;
  if (!*alive) {
    gone_ = true;
    return true;
  }
  std::uint64_t created = **alive;
  if (created == 0) return false;
  if (creation_time_ != 0 && creation_time_ != created) gone_ = true;
  creation_time_ = created;
  return gone_;
}

std::expected<void, AppError> ServiceCoreSession::stop() {
  // Nobody else may start a request on the session once it is being ended.
  platform::withdraw_running_tun_session(connection_);
  sync::stop_signal(connection_->stop);
  std::optional<std::jthread> follower;
  {
    std::lock_guard lock(follower_mutex_);
    follower.swap(follower_);
  }
  if (follower && follower->joinable()) follower->join();
  if (connection_->closed.load()) return {};
  std::expected<void, AppError> result;
  auto stopped = link_->request(*connection_, "stop", json::Object{});
  if (!stopped) {
    result = std::unexpected(stopped.error());
  } else {
    result = link_->read_log(*connection_);
  }
  connection_->closed.store(true);
  connection_->drop_pipe();
  return result;
}

std::string new_controller_secret() { return text::base64url_encode(crypto::random_bytes(32)); }

void bind_core_to_job(const sys::Process& process) {
  if (auto bound = platform::bind_to_kill_job(process); !bound) {
    log::warning("tarvel.engine", "无法把内核进程绑定到 Tarvel 的生命周期：" + bound.error().message);
  }
}

std::expected<CoreConfigWriter, AppError> CoreConfigWriter::start(sys::PipeEnd input, std::string text) {
  auto [sender, receiver] = sync::make_one_message_channel<Result>();
  bool started = sync::spawn_detached_named(
      "tarvel-core-config",
      [input = std::move(input), text = std::move(text), sender = std::move(sender)]() mutable {
        auto written = input.write_all(text);
        input.close();
        sender.send(written ? Result{} : Result{written.error()});
      });
  if (!started) {
    return std::unexpected(AppError::io(sync::spawn_failure()));
  }
  return CoreConfigWriter(std::move(receiver));
}

std::expected<void, AppError> CoreConfigWriter::wait(std::chrono::milliseconds limit) {
  std::optional<Result> message;
  auto status = result_.receive_for(limit, message);
  result_.close();
  if (status != sync::ReceiveStatus::Message) return std::unexpected(AppError::refused(std::string(kConfigNotReceived)));
  if (*message) return std::unexpected(AppError::io(**message));
  return {};
}

}  // namespace tarvel::core
