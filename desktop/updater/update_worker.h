// The update worker: waits for the application that started it to end, starts the release
// the job names, and records it as active once its page is up; on any failure it brings
// the previous program (and the previous service) back.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/value.h"
#include "desktop/settings/app_error.h"

namespace tarvel::updater {

inline constexpr std::string_view kJobChannelMismatch = "更新任务与当前发行渠道不匹配。";
inline constexpr std::string_view kJobMarkerMismatch = "更新任务的就绪标记与任务文件不匹配。";
inline constexpr std::string_view kJobOutsideReleases = "更新任务指向发行目录之外的程序，已拒绝。";

// A program the worker started.
class StartedProgram {
 public:
  virtual ~StartedProgram() = default;
  // False once it has ended; a failed query counts as ended.
  virtual bool is_running() = 0;
  // Errors are ignored: an ended program is what the caller wants.
  virtual void kill() = 0;
  // Success once it has ended, the query's error, or an I/O time-out "TimeoutExpired".
  virtual std::expected<void, settings::AppError> wait(double timeout_seconds) = 0;
};

// Everything the worker asks of the system, so that its logic runs against a substitute.
class WorkerSystem {
 public:
  virtual ~WorkerSystem() = default;
  // Sets TARVEL_HOME for the programs started afterwards; a failure stops the process.
  virtual void set_home(const std::string& home) = 0;
  // wait_for_parent_exit.
  virtual bool parent_still_running(std::uint32_t pid, const json::Value& created) = 0;
  // Starts argv[0] with the rest as its arguments, not waited for.
  virtual std::expected<std::unique_ptr<StartedProgram>, settings::AppError> start(
      const std::vector<std::string>& argv) = 0;
  // Seconds since the worker started, on the monotonic clock.
  virtual double elapsed_seconds() = 0;
  virtual void sleep(double seconds) = 0;
  // The worker's own executable.
  virtual std::expected<std::filesystem::path, settings::AppError> current_program() = 0;
};

// The real system: started programs lead process groups of their own and are not tied to
// the worker, since the last one started becomes the application when the worker ends.
std::unique_ptr<WorkerSystem> machine_worker_system();

// The service check and reinstallation of the failure path.
struct ServiceRestore {
  // True when the installed service differs from the worker's own release.
  std::function<std::expected<bool, settings::AppError>()> verify_service_files;
  // Installs the service shipped in the given program folder.
  std::function<std::expected<void, settings::AppError>(const std::filesystem::path& app_dir)> install_tun_service;
};
ServiceRestore machine_service_restore();

// True when the process still runs as the one created at `created` (Unix seconds) after
// `limit`; false as soon as it has ended or turns out to be another process.
bool wait_for_parent_exit(std::uint32_t pid, const json::Value& created,
                          std::chrono::milliseconds limit = std::chrono::seconds(45));

// True when the program lies inside `releases` beside the record file, or is the
// `active` or `previous` program of the active.json beside it.
bool is_release_build(const std::filesystem::path& record, const std::filesystem::path& program);

// Polls the child's markers until it is ready (then writes active.json) or has failed
// (then stops it, restores the service when the child had touched it, and starts the
// fallback command).
std::expected<void, settings::AppError> update_active_release(
    WorkerSystem& system, StartedProgram& child, const std::filesystem::path& service_marker, double deadline,
    const std::filesystem::path& ready_marker, const std::string& target, const std::string& previous,
    const json::Value& job, const std::vector<std::string>& fallback, const ServiceRestore& service);

// `job_path` is the job file given with --update-worker.
std::expected<void, settings::AppError> run_update_worker(const std::string& job_path, WorkerSystem& system,
                                                          const ServiceRestore& service);
std::expected<void, settings::AppError> run_update_worker(const std::string& job_path);

}  // namespace tarvel::updater
