// The page's latency test of many nodes: the start with its refusals, and the job thread
// "tarvel-latency" that runs one test, records its end and hands the results on.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/json/value.h"
#include "desktop/checks/latency_worker.h"

namespace tarvel::checks {

// At most this many names per request, counted as sent.
inline constexpr std::size_t kMaxLatencyNames = 4096;

// Checks the request, resets the state and starts the job thread; {"id": job id}. The
// notifier is called once when the job ends (it holds its target weakly).
std::expected<json::Value, AppError> start_node_tests(const std::shared_ptr<LatencyWorker>& worker,
                                                      const json::Object& nodes, const json::Value& names,
                                                      std::function<void()> notify_changed);

// The job thread's body.
void store_latency_results(const std::shared_ptr<LatencyWorker>& worker, const json::Object& nodes,
                           const std::vector<std::string>& names, const std::string& job_id,
                           const std::filesystem::path& folder, const std::function<void()>& notify_changed);

}  // namespace tarvel::checks
