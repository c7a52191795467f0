/*
 * Starts and cancels a background run that samples the exits of a source's nodes. Starting picks
 * the candidates, claims the shared job state under its mutex, spawns the worker, announces the
 * first document and then asks for a latency test of the same nodes. Cancelling raises the stop
 * flag and marks the document, without waiting for the worker. The job's mutex is taken first and
 * `worker_mutex` or `control_mutex` inside it; the reverse order could deadlock.
 */
#include "desktop/api/checks/exit_stability_start.h"

#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "common/sync/named_thread.h"
#include "common/sync/spawn_failure.h"
#include "common/sync/thread_fault.h"
#include "common/sys/io_error.h"
#include "desktop/api/snapshot/free_nodes.h"
#include "desktop/api/state/desktop_api.h"
#include "desktop/checks/exit_stability.h"
#include "desktop/settings/data_dir.h"

namespace tarvel::api {

using settings::AppError;

namespace {

// Falls back to one static null, so callers can compare the result without a pointer check.
// Otherwise the reference points into `value` and lives no longer than it does.
const json::Value& member_or_null(const json::Value& value, std::string_view key) {
  static const json::Value null;
  const json::Value* member = value.is_object() ? value.get(key) : nullptr;
  return member != nullptr ? *member : null;
}

}  // namespace

std::expected<json::Value, AppError> start_exit_stability(DesktopApi& api, const json::Value& payload) {
  std::shared_ptr<const json::Value> settings = api.current_settings();
  const json::Value& source = member_or_null(payload, "source");
  auto entries = resolve_source_nodes(*settings, source);
  if (!entries) return std::unexpected(AppError::refused("请先选择要检测的订阅。"));

  json::Object candidates;
  const json::Value& nodes = member_or_null(*settings, "nodes");
  for (const auto& entry : *entries) {
    if (is_free_node(entry.key) || !entry.value.is_string()) continue;
    const json::Value* node = nodes.is_object() ? nodes.get(entry.value.as_string()) : nullptr;
    // Keyed by node name, so two entries that lead to the same node give one candidate.
    if (node != nullptr) candidates.set(entry.value.as_string(), *node);
  }

  std::shared_ptr<checks::ExitStabilityJob> state = api.exit_stability;
  json::Value changed;
  {
    std::lock_guard lock(state->mutex);
    bool worker_running;
    {
      std::lock_guard worker(state->worker_mutex);
      worker_running = state->worker_running;
    }
    // The worker flag falls only in the thread's last step, so a worker still finishing blocks a
    // new run even if its document is already inactive.
    if (worker_running || state->is_exiting() || member_or_null(state->document, "active") == json::Value(true)) {
      return std::unexpected(AppError::refused("请等待当前出口检测结束。"));
    }
    if (candidates.empty()) return std::unexpected(AppError::refused("当前订阅没有可检测的候选节点。"));
    if (state->core_usable && !state->core_usable()) {
      return std::unexpected(AppError::refused("缺少当前平台的 Mihomo 内核。"));
    }

    state->document = checks::exit_stability_first_document(source, state->round_count, candidates.size());
    {
      // A cancel of the previous run must not stop this one at once.
      std::lock_guard control(state->control_mutex);
      state->stop = false;
    }
    ++state->revision;
    {
      std::lock_guard worker(state->worker_mutex);
      // Set before the spawn: otherwise a worker that ended at once could have its false
      // overwritten, and later starts would be refused.
      state->worker_running = true;
    }

    auto run = api.environment().run_exit_stability;
    std::filesystem::path run_folder = settings::run_dir();
    // The worker owns copies of the candidates and the folder and shares the job state, so it
    // needs nothing from this call's stack or payload.
    auto thread = sync::spawn_named(std::string(checks::kExitStabilityThread), [state, run, candidates, run_folder] {
      // A fault ends the job; the worker still reports itself ended.
      if (run) (void)sync::run_guarded(checks::kExitStabilityThread, run, state, candidates, run_folder);
      std::lock_guard worker(state->worker_mutex);
      state->worker_running = false;
    });
    // No worker exists to clear the flag or the document's `active`, so both are taken back here;
    // left set, they would refuse later starts.
    if (!thread) {
      {
        std::lock_guard worker(state->worker_mutex);
        state->worker_running = false;
      }
      state->document.as_object().set("active", false);
      ++state->revision;
      return std::unexpected(AppError::io(sync::spawn_failure()));
    }
    {
      std::lock_guard handle(api.exit_stability_worker_mutex);
      // The earlier worker has already cleared its flag, but its handle may never have been
      // joined, and assigning over a joinable std::thread terminates the process.
      if (api.exit_stability_worker && api.exit_stability_worker->joinable()) api.exit_stability_worker->detach();
      api.exit_stability_worker = std::move(*thread);
    }
    // Copied under the lock so that `on_change` can run after its release and may lock the job
    // itself.
    changed = state->document;
  }
  if (state->on_change) state->on_change(changed);

  json::Array names;
  for (const auto& candidate : candidates) names.emplace_back(candidate.key);
  // The latency test measures the job's own nodes.
  auto tests = api.action_handlers().start_node_tests(api, json::Value(candidates), json::Value(std::move(names)));
  if (tests) return json::Value();
  // A refused latency test becomes a detail of a successful start, while other errors are
  // returned. The stability run goes on in either case.
  if (tests.error().code != settings::ErrorCode::action_refused) return std::unexpected(tests.error());
  return json::Value(json::Object{{"detail", "稳定 IP 检测已开始，节点测速未启动：" + tests.error().message}});
}

std::expected<json::Value, AppError> cancel_exit_stability(DesktopApi& api) {
  auto& state = *api.exit_stability;
  {
    std::lock_guard lock(state.mutex);
    const json::Value* active = state.document.get("active");
    // With no active run nothing changes, and the answer is still ok.
    if (active != nullptr && *active == json::Value(true)) {
      {
        std::lock_guard control(state.control_mutex);
        // Set under the mutex before the notify, so a waiter that checks the flag under the same
        // mutex cannot miss the wake-up.
        state.stop = true;
      }
      state.pause.notify_all();
      if (!state.document.is_object()) state.document = json::Object{};
      state.document.as_object().set("stopping", true);
      ++state.revision;
    }
  }
  return json::Object{{"ok", true}};
}

}  // namespace tarvel::api
