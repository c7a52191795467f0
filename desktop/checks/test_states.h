// The node-test and exit-stability states: each a document under its own lock with a
// revision counter the page compares, raised whenever a job changes the document.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>

#include "common/json/value.h"
#include "desktop/settings/app_error.h"

namespace tarvel::checks {

class ExitStabilityEnv;
class ProbeSession;

struct NodeTestsState {
  std::mutex mutex;
  json::Value document;
  std::uint64_t revision = 0;
  // Set when the running batch must stop (the page's cancel, or the nodes it tests changed
  // under it); cleared when a batch starts. The running job reads it without the lock.
  std::atomic<bool> cancel{false};
};

struct ExitStabilityJob {
  std::mutex mutex;
  json::Value document;
  std::uint64_t revision = 0;
  // The job-control lock, taken inside `mutex`: it guards the stop request, and a running
  // job waits on `pause` with it and looks at the request when woken.
  std::mutex control_mutex;
  bool stop = false;
  std::condition_variable pause;
  // Whether a worker thread still runs, under its own lock (taken inside `mutex`).
  std::mutex worker_mutex;
  bool worker_running = false;
  // Whether a usable core program exists for this platform; unset counts as yes.
  std::function<bool()> core_usable;
  // Seconds between samples and samples per node.
  double pause_seconds = 15.0;
  std::uint32_t round_count = 3;
  std::function<void(const json::Value&)> on_change;
  // The job's processes, files and network; the default one when unset.
  std::shared_ptr<ExitStabilityEnv> env;
  // The probe kept from one round to the next, taken before `mutex`.
  std::mutex probe_mutex;
  std::shared_ptr<ProbeSession> probe;
  // Set by the quit, under its own lock (taken inside `mutex`): no job starts or saves after it.
  std::mutex exiting_mutex;
  bool exiting = false;
  // Saves the verdicts (source, the job's nodes, results) at the end of a job.
  std::function<std::expected<void, settings::AppError>(const json::Value& source, const json::Object& nodes,
                                                        const json::Object& results)>
      result_store_hook;

  bool cancel_requested() {
    std::lock_guard lock(control_mutex);
    return stop;
  }
  bool is_exiting() {
    std::lock_guard lock(exiting_mutex);
    return exiting;
  }
};

// {"active": false, "id": "", "names": [], "results": {}, "done": 0, "total": 0,
//  "elapsed_ms": 0, "cancelled": false, "error": ""}
json::Value initial_node_tests_document();
// {"source": null, "active": false, "results": {}}
json::Value initial_exit_stability_document();

}  // namespace tarvel::checks
