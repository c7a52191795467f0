// The node-test and exit-stability states: each a document under its own lock with a
// revision counter the page compares, raised whenever a job changes the document.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

#include "common/json/value.h"

namespace tarvel::checks {

struct NodeTestsState {
  std::mutex mutex;
  json::Value document;
  std::uint64_t revision = 0;
  // Set when the running batch must stop (the nodes it tests changed under it).
  bool cancel = false;
  // Called with the document after a job changed it.
  std::function<void(const json::Value&)> on_change;
};

struct ExitStabilityState {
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
  double sample_interval = 15.0;
  std::uint32_t sample_count = 3;
  std::function<void(const json::Value&)> on_change;
};

// {"active": false, "id": "", "names": [], "results": {}, "done": 0, "total": 0,
//  "elapsed_ms": 0, "cancelled": false, "error": ""}
json::Value initial_node_tests_document();
// {"source": null, "active": false, "results": {}}
json::Value initial_exit_stability_document();

}  // namespace tarvel::checks
