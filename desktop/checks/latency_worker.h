// The desktop's side of the probe helper's line protocol: one long-lived probe process,
// reused across latency tests, whose test core is initialised again only when the nodes or
// the outbound adapter changed.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/json/value.h"
#include "common/sync/channel.h"
#include "common/sys/process.h"
#include "desktop/checks/test_states.h"
#include "desktop/settings/app_error.h"

namespace tarvel::checks {

using settings::AppError;

// One running probe helper: its events arrive on a queue filled by its reader thread.
class ProbeProcess {
 public:
  ProbeProcess(sys::Process child, sys::PipeEnd input, sync::Receiver<json::Value> events);
  ProbeProcess(const ProbeProcess&) = delete;
  ProbeProcess& operator=(const ProbeProcess&) = delete;

  std::uint32_t pid() const { return pid_; }
  // Writes the command as one line in one write; a closed input is a broken pipe.
  std::expected<void, AppError> send(const json::Value& command);
  // The next event within the time; none when nothing came. A queue whose reader has
  // ended makes the wait a plain sleep of that time.
  std::optional<json::Value> next_event(std::chrono::milliseconds wait);
  // The same wait, telling a queue whose reader has ended apart from a quiet one.
  sync::ReceiveStatus receive_event(std::chrono::milliseconds wait, std::optional<json::Value>& event);
  // True while the process runs; false once it ended or its state cannot be read.
  bool running();
  // True when the process has ended (or its state cannot be read) within the time.
  bool wait_for_probe_exit(double seconds);
  void close_input();
  void kill();

 private:
  std::uint32_t pid_;
  std::mutex child_mutex_;
  sys::Process child_;
  std::mutex input_mutex_;
  std::optional<sys::PipeEnd> input_;
  sync::Receiver<json::Value> events_;
};

// Splits the probe's output into lines and keeps each line that is one JSON value; other
// lines, and lines past `max_line` bytes, are dropped.
class ProbeEventLines {
 public:
  explicit ProbeEventLines(std::size_t max_line = 4 * 1024 * 1024) : max_line_(max_line) {}
  void feed(std::string_view chunk, const std::function<void(json::Value)>& out);
  // The end of the output: a last line without its line feed still counts.
  void finish(const std::function<void(json::Value)>& out);

 private:
  void take(const std::function<void(json::Value)>& out);
  std::size_t max_line_;
  std::string line_;
  bool skipping_ = false;
};

// `bin/tarvel-probe-linux-amd64` beside the application.
std::filesystem::path probe_program_path();

std::expected<std::unique_ptr<ProbeProcess>, AppError> spawn_latency_probe();
// Closes the input, waits 8 s for the end, then kills and waits 3 s more.
void close_probe_process(std::unique_ptr<ProbeProcess> probe);
// The next event, or none after 50 ms.
std::optional<json::Value> poll_probe_event(ProbeProcess& probe);

using ResultStoreHook = std::function<std::expected<void, AppError>(const json::Object& nodes, const json::Object& results)>;

// The one latency-test object: the probe between tests, the node-test state, the flags.
// The state's `cancel` member is the cancel request, read and written under its lock.
struct LatencyWorker {
  std::optional<std::string> test_url;
  ResultStoreHook result_store_hook;
  std::shared_ptr<NodeTestsState> state;
  // The probe slot, taken before the state lock.
  std::mutex probe_mutex;
  std::unique_ptr<ProbeProcess> probe;
  std::optional<std::string> launched_key;
  std::atomic<bool> exiting{false};
  // Told the `op` of each command written (tools and tests follow the conversation).
  std::function<void(std::string_view op)> sent_hook;

  explicit LatencyWorker(std::shared_ptr<NodeTestsState> node_tests) : state(std::move(node_tests)) {}
  bool cancel_requested() const;
};

// Aliases node-0, node-1, ... by the byte order of the names; each proxy without
// `_tarvel` and `dialer-proxy`. A node that is not an object fails the build.
std::expected<std::pair<json::Array, json::Object>, AppError> build_probe_proxies(const json::Object& nodes);

// The SHA-256 hex of [config, interface] as sorted, ASCII-escaped JSON.
std::string launched_key_of(const json::Value& config, const std::string& interface_name);

// One latency test over the worker's probe. `names` are unique keys of `nodes`; `results`
// receives name -> result object for each recorded result, also when the job fails.
std::expected<void, AppError> run_latency_job(LatencyWorker& worker, const json::Object& nodes,
                                              const std::vector<std::string>& names, const std::string& job_id,
                                              const std::filesystem::path& folder, json::Object& results);

// Empties the probe slot after a failed job: the probe is closed and the key cleared.
void discard_probe(LatencyWorker& worker);

// The quit step: no more starts, the running test asked to stop, the probe closed.
void stop_latency_worker(LatencyWorker& worker);

// The error event's `detail` as a refusal, or an internal failure without one.
AppError probe_error_text(const json::Value& event);
// A probe error's detail as text: a text as it stands, any other value as JSON with non-ASCII
// escaped.
std::string probe_detail_text(const json::Value& detail);

}  // namespace tarvel::checks
