#include "desktop/updater/update_worker.h"

#include <fmt/format.h>

#include <cmath>
#include <thread>

#include "common/log/log.h"
#include "common/sys/environment.h"
#include "common/sys/files.h"
#include "common/sys/process.h"
#include "desktop/platform/executable_path.h"
#include "desktop/platform/service_files.h"
#include "desktop/platform/service_install.h"
#include "desktop/settings/atomic_write.h"
#include "desktop/updater/ready_marker.h"
#include "desktop/updater/release_records.h"
#include "desktop/updater/release_version.h"

namespace tarvel::updater {

namespace fs = std::filesystem;

namespace {

using settings::AppError;

// A job and a marker are a few hundred bytes; anything far larger is not ours.
constexpr std::size_t kJobLimit = 1 << 20;
constexpr double kReadyWindow = 60.0;
constexpr double kPollPeriod = 0.25;
constexpr double kKilledChildWait = 10.0;

std::string text_of(const json::Value& job, std::string_view key) {
  const json::Value* member = job.get(key);
  return member != nullptr && member->is_string() ? member->as_string() : std::string();
}

json::Value member_or_null(const json::Value& job, std::string_view key) {
  const json::Value* member = job.get(key);
  return member != nullptr ? *member : json::Value();
}

std::expected<std::string, AppError> read_text(const fs::path& path) {
  auto text = sys::read_file_limited(path.string(), kJobLimit);
  if (!text) return std::unexpected(AppError::io(text.error()));
  return std::move(*text);
}

bool exists_at(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

std::expected<void, AppError> start_detached(WorkerSystem& system, const std::vector<std::string>& argv) {
  auto started = system.start(argv);
  if (!started) return std::unexpected(started.error());
  return {};
}

// Components compared after making both canonical; nothing canonical, no match.
std::optional<fs::path> canonical_of(const fs::path& path) {
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  return canonical;
}

bool starts_with_components(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

std::uint32_t parent_pid(const json::Value& job) {
  const json::Value* parent = job.get("parent");
  if (parent == nullptr) return 0;
  if (parent->is_u64()) return static_cast<std::uint32_t>(parent->as_u64());
  if (parent->is_i64() && parent->as_i64() >= 0) return static_cast<std::uint32_t>(parent->as_i64());
  return 0;
}

bool same_creation_time(std::uint64_t seconds, const json::Value& created) {
  if (created.is_u64()) return created.as_u64() == seconds;
  if (created.is_i64()) return created.as_i64() >= 0 && static_cast<std::uint64_t>(created.as_i64()) == seconds;
  if (created.is_double()) return created.as_double() == static_cast<double>(seconds);
  return false;
}


class MachineProgram final : public StartedProgram {
 public:
  explicit MachineProgram(sys::Process process) : process_(std::move(process)) {}

  bool is_running() override {
    auto status = process_.try_wait();
    return status && !status->has_value();
  }
  void kill() override { (void)process_.kill_group(); }
  std::expected<void, AppError> wait(double timeout_seconds) override {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_seconds);
    for (;;) {
      auto status = process_.try_wait();
      if (!status) return std::unexpected(AppError::io(status.error()));
      if (status->has_value()) return {};
      if (std::chrono::steady_clock::now() >= deadline) {
        return std::unexpected(AppError::io(sys::IoError::with_message(sys::IoErrorKind::TimedOut, "TimeoutExpired")));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

 private:
  sys::Process process_;
};

class MachineWorkerSystem final : public WorkerSystem {
 public:
  void set_home(const std::string& home) override {
    if (!sys::set_environment_variable("TARVEL_HOME", home)) fatal("cannot set TARVEL_HOME for the update worker");
  }
  bool parent_still_running(std::uint32_t pid, const json::Value& created) override {
    return wait_for_parent_exit(pid, created);
  }
  std::expected<std::unique_ptr<StartedProgram>, AppError> start(const std::vector<std::string>& argv) override {
    if (argv.empty()) return std::unexpected(AppError::io(sys::IoError::of_kind(sys::IoErrorKind::NotFound)));
    sys::Command command;
    command.program = argv.front();
    command.args.assign(argv.begin() + 1, argv.end());
    sys::SpawnOptions options;
    options.stdin_mode = sys::Stdio::Null;
    options.new_process_group = true;
    auto process = sys::spawn(command, options);
    if (!process) return std::unexpected(AppError::io(process.error()));
    return std::make_unique<MachineProgram>(std::move(*process));
  }
  double elapsed_seconds() override {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
  }
  void sleep(double seconds) override { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }
  std::expected<fs::path, AppError> current_program() override { return platform::running_executable_path(); }

 private:
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
};

// The child is gone for good here; the marker's presence says the child had begun to
// replace the service (it keeps "installed" there after a good replacement, so a child
// that fails later still gets the previous service back).
std::expected<void, AppError> fail_over(WorkerSystem& system, StartedProgram& child, const fs::path& service_marker,
                                        const std::vector<std::string>& fallback, const ServiceRestore& service) {
  if (child.is_running()) child.kill();
  if (auto waited = child.wait(kKilledChildWait); !waited) return std::unexpected(waited.error());
  std::expected<void, AppError> result;
  if (exists_at(service_marker)) {
    auto needed = service.verify_service_files();
    if (!needed) {
      result = std::unexpected(needed.error());
    } else if (*needed) {
      auto program = system.current_program();
      if (!program) {
        result = std::unexpected(program.error());
      } else {
        result = service.install_tun_service(program->parent_path());
      }
    }
  }
  if (auto started = start_detached(system, fallback); !started) return std::unexpected(started.error());
  return result;
}

}  // namespace

std::unique_ptr<WorkerSystem> machine_worker_system() { return std::make_unique<MachineWorkerSystem>(); }

ServiceRestore machine_service_restore() {
  return ServiceRestore{[] { return platform::verify_service_files(); },
                        [](const fs::path& app_dir) { return platform::install_tun_service(app_dir); }};
}

bool wait_for_parent_exit(std::uint32_t pid, const json::Value& created, std::chrono::milliseconds limit) {
  if (!created.is_number()) return false;
  auto first = sys::query_process_start_now(pid);
  if (!first || !*first || !same_creation_time((*first)->unix_seconds, created)) return false;
  // Once it is known to be the parent, its start is followed in a form no clock step changes.
  const std::uint64_t stamp = (*first)->stamp;
  auto still_the_parent = [&] {
    auto start = sys::query_process_start_now(pid);
    return start && *start && (*start)->stamp == stamp;
  };
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (!still_the_parent()) return false;
    if (std::chrono::steady_clock::now() >= deadline) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
}

bool is_release_build(const fs::path& record, const fs::path& program) {
  fs::path base = record.parent_path();
  if (base.empty()) return false;
  auto canonical = canonical_of(program);
  if (!canonical) return false;
  if (auto releases = canonical_of(base / "releases"); releases && starts_with_components(*canonical, *releases)) {
    return true;
  }
  auto text = read_text(base / "active.json");
  if (!text) return false;
  auto active = parse_json_text(*text);
  if (!active) return false;
  for (std::string_view key : {"active", "previous"}) {
    const json::Value* member = active->get(key);
    if (member == nullptr || !member->is_string()) continue;
    auto named = canonical_of(member->as_string());
    if (named && std::equal(named->begin(), named->end(), canonical->begin(), canonical->end())) return true;
  }
  return false;
}

std::expected<void, AppError> update_active_release(WorkerSystem& system, StartedProgram& child,
                                                    const fs::path& service_marker, double deadline,
                                                    const fs::path& ready_marker, const std::string& target,
                                                    const std::string& previous, const json::Value& job,
                                                    const std::vector<std::string>& fallback,
                                                    const ServiceRestore& service) {
  auto fail = [&] { return fail_over(system, child, service_marker, fallback, service); };
  if (!child.is_running()) return fail();
  for (;;) {
    const double now = system.elapsed_seconds();
    auto status = read_text(service_marker);
    if (!status) {
      if (!(deadline > now)) return fail();
    } else if (*status == "installing") {
      // A service replacement that reports progress never runs out of time.
      deadline = now + kReadyWindow;
      system.sleep(kPollPeriod);
      if (!child.is_running()) return fail();
      continue;
    } else if (*status == "failed") {
      return fail();
    } else if (!(now < deadline)) {
      return fail();
    }
    if (exists_at(ready_marker)) break;
    system.sleep(kPollPeriod);
    if (!child.is_running()) return fail();
  }
  json::Object record;
  record.push_back("active", json::Value(target));
  record.push_back("previous", json::Value(previous));
  record.push_back("sequence", member_or_null(job, "sequence"));
  record.push_back("version", member_or_null(job, "version"));
  record.push_back("from_version", member_or_null(job, "from_version"));
  return settings::write_json_file_atomically(update_channel_dir() / "active.json", json::Value(std::move(record)));
}

std::expected<void, AppError> run_update_worker(const std::string& job_path, WorkerSystem& system,
                                                const ServiceRestore& service) {
  auto text = read_text(job_path);
  if (!text) return std::unexpected(text.error());
  auto job = parse_json_text(*text);
  if (!job) return std::unexpected(job.error());
  if (text_of(*job, "channel") != "commercial") return std::unexpected(AppError::refused(std::string(kJobChannelMismatch)));
  const std::string home = text_of(*job, "home");
  system.set_home(home);
  if (system.parent_still_running(parent_pid(*job), member_or_null(*job, "parent_created"))) return {};

  const std::string ready = text_of(*job, "ready");
  const std::string target = text_of(*job, "target");
  const std::string previous = text_of(*job, "previous");
  auto own = system.current_program();
  if (!own) return std::unexpected(own.error());
  const std::vector<std::string> restore = {own->string(), "--home", home, "--update-child"};

  const fs::path channel = update_channel_dir();
  auto marker = ready_marker_path(ready);
  const bool marker_matches =
      marker && same_location(job_path, channel / fmt::format("job-{}.json", marker->filename().string().substr(6)));
  if (!marker_matches) {
    if (auto started = start_detached(system, restore); !started) return std::unexpected(started.error());
    return std::unexpected(AppError::refused(std::string(kJobMarkerMismatch)));
  }
  if (!is_release_build(job_path, target) || !same_location(previous, *own)) {
    if (auto started = start_detached(system, restore); !started) return std::unexpected(started.error());
    remove_quietly(job_path);
    return std::unexpected(AppError::refused(std::string(kJobOutsideReleases)));
  }

  const std::vector<std::string> fallback = {previous, "--home", home, "--update-child"};
  auto child = system.start({target, "--home", home, "--update-child", "--update-ready", ready});
  if (!child) {
    if (auto started = start_detached(system, fallback); !started) return std::unexpected(started.error());
    remove_quietly(job_path);
    return {};
  }
  const fs::path service_marker = fmt::format("{}.service", ready);
  const double deadline = system.elapsed_seconds() + kReadyWindow;
  auto result = update_active_release(system, **child, service_marker, deadline, ready, target, previous, *job,
                                      fallback, service);
  remove_quietly(ready);
  remove_quietly(service_marker);
  remove_quietly(job_path);
  if (result) prune_release_folders();
  return result;
}

std::expected<void, AppError> run_update_worker(const std::string& job_path) {
  auto system = machine_worker_system();
  return run_update_worker(job_path, *system, machine_service_restore());
}

}  // namespace tarvel::updater
