/*
 * Measures node latency through a separate probe program that takes JSON commands, one per line,
 * on its input and writes events on its output. A detached thread turns that output into events on
 * a channel, and run_latency_job sends commands and reads the channel. The probe stays in the
 * LatencyWorker between jobs and gets a new `init` when the config or the network interface
 * differs from the launched one. A job holds `probe_mutex` throughout, so discarding the probe
 * waits for it; stop_latency_worker therefore sets its flags first.
 */
#include "desktop/checks/latency_worker.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <thread>
#include <vector>

#include "common/crypto/digest.h"
#include "common/json/py_text.h"
#include "common/json/reader.h"
#include "common/log/log.h"
#include "common/sync/named_thread.h"
#include "common/sync/spawn_failure.h"
#include "desktop/checks/check_classification.h"
#include "desktop/core/mihomo_path.h"
#include "desktop/platform/kill_job.h"
#include "desktop/platform/network_adapters.h"
#include "desktop/settings/app_dir.h"

namespace tarvel::checks {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kLogModule = "tarvel_lib::latency_worker";
constexpr std::string_view kProbeExited = "测速服务已退出，请重新测速。";
constexpr std::string_view kInitTimeout = "测速内核启动超时。";
constexpr std::string_view kTestTimeout = "测速服务响应超时。";
// After the quit's cancel, how long a job still waits for the probe's "done".
constexpr auto kExitGrace = 3s;

// The thread owns the pipe end and the sender. At the end of the output or a read error it adds
// one last error event, so a waiting job fails at once with a reason instead of running into its
// deadline. When it returns, the sender is gone and the channel reports Disconnected.
void read_probe_events(sys::PipeEnd output, sync::Sender<json::Value> events) {
  char buffer[8192];
  ProbeEventLines lines;
  auto send = [&](json::Value value) { events.send(std::move(value)); };
  while (true) {
    auto got = output.read(buffer, sizeof buffer);
    if (!got || *got == 0) break;
    lines.feed(std::string_view(buffer, *got), send);
  }
  lines.finish(send);
  events.send(json::Object{{"kind", "error"}, {"detail", std::string(kProbeExited)}});
  output.close();
}

// The newline ends the command. JSON escapes newlines inside strings, so a node's text cannot
// split the line.
std::string command_line(const json::Value& command) {
  std::string line = json::py_json_dumps(command, {});
  line.push_back('\n');
  return line;
}

// The pointer leads into `value` and is valid while that stands unchanged.
const json::Value* text_member(const json::Value& value, std::string_view key) {
  const json::Value* member = value.get(key);
  return member != nullptr && member->is_string() ? member : nullptr;
}

bool has_text(const json::Value& value, std::string_view key, std::string_view text) {
  const json::Value* member = text_member(value, key);
  return member != nullptr && member->as_string() == text;
}

json::Value member_or_null(const json::Value& value, std::string_view key) {
  const json::Value* member = value.get(key);
  return member == nullptr ? json::Value() : *member;
}

std::expected<void, AppError> send_command(LatencyWorker& worker, ProbeProcess& probe, json::Value command) {
  // The hook runs before the write, so it sees a command even if the send then fails. `op` must be
  // present and text.
  if (worker.sent_hook) worker.sent_hook(command.get("op")->as_string());
  return probe.send(command);
}

// Keeps one result unless its alias is unknown, its node was not asked for or a cancel came.
void record_result(LatencyWorker& worker, const json::Value& event, const std::map<std::string, std::string>& reverse,
                   const std::vector<std::string>& names, json::Object& results) {
  const json::Value* alias = text_member(event, "name");
  // An event without a text name is looked up as "", which is no alias, and is dropped.
  auto found = reverse.find(alias == nullptr ? std::string() : alias->as_string());
  if (found == reverse.end()) return;
  const std::string& name = found->second;
  if (std::find(names.begin(), names.end(), name) == names.end()) return;
  NodeTestsState& state = *worker.state;
  // The page follows the results through the revision it polls; the job announces itself
  // once, at its end.
  {
    std::lock_guard lock(state.mutex);
    // Tested again under the lock, because a cancel may have come since the event was read.
    if (state.cancel) return;
    json::Value result = json::Object{{"connection", member_or_null(event, "connection")},
                                      {"latency", member_or_null(event, "latency")},
                                      {"detail", member_or_null(event, "detail")}};
    // Classified first, so that the document and `results` receive the same value.
    classify_check_result("check.latency", result);
    if (json::Value* kept = state.document.get("results"); kept != nullptr && kept->is_object()) {
      kept->as_object().set(name, result);
    }
    results.set(name, result);
    if (json::Value* completed = state.document.get("completed"); completed != nullptr && completed->is_array()) {
      completed->as_array().emplace_back(name);
    }
    state.revision += 1;
    if (state.document.is_object()) {
      const json::Value* done = state.document.get("done");
      // A missing or unusable count starts again at 1.
      std::uint64_t next = done != nullptr && done->is_u64() ? done->as_u64() + 1 : 1;
      state.document.as_object().set("done", json::Value::u64(next));
    }
  }
}

}  // namespace

// Ends the current line. One that is not valid JSON is dropped without notice, and the state is
// reset in either case, so a bad line does not affect the next.
void ProbeEventLines::take(const std::function<void(json::Value)>& out) {
  if (!skipping_) {
    if (auto value = json::parse_json_text(line_)) out(std::move(*value));
  }
  line_.clear();
  skipping_ = false;
}

// Chunks may break anywhere. From `{"a":1}\n{"b"` the first object is passed on, and `{"b"` waits
// in `line_` for the next chunk.
void ProbeEventLines::feed(std::string_view chunk, const std::function<void(json::Value)>& out) {
  while (!chunk.empty()) {
    std::size_t end = chunk.find('\n');
    std::string_view piece = chunk.substr(0, end);
    if (!skipping_) {
      // A line longer than this is no event of ours; it is skipped to its end.
      if (line_.size() + piece.size() > max_line_) {
        // Tested before the append, so `line_` does not outgrow `max_line_`. The flag outlasts the
        // chunk and is cleared at the newline.
        skipping_ = true;
        line_.clear();
      } else {
        line_.append(piece);
      }
    }
    if (end == std::string_view::npos) return;
    take(out);
    chunk.remove_prefix(end + 1);
  }
}

// For output that ends without a newline: the last line is still tried as an event.
void ProbeEventLines::finish(const std::function<void(json::Value)>& out) {
  if (!line_.empty() || skipping_) take(out);
}

ProbeProcess::ProbeProcess(sys::Process child, sys::PipeEnd input, sync::Receiver<json::Value> events)
    : pid_(child.id()), child_(std::move(child)), input_(std::move(input)), events_(std::move(events)) {}

std::expected<void, AppError> ProbeProcess::send(const json::Value& command) {
  // The line is built before the lock and written whole under it, so commands from two threads
  // cannot mix.
  std::string line = command_line(command);
  std::lock_guard lock(input_mutex_);
  if (!input_ || !input_->is_open()) {
    return std::unexpected(AppError::io(sys::IoError::with_message(sys::IoErrorKind::Other, "Broken pipe")));
  }
  if (auto written = input_->write_all(line); !written) return std::unexpected(AppError::io(written.error()));
  return {};
}

std::optional<json::Value> ProbeProcess::next_event(std::chrono::milliseconds wait) {
  std::optional<json::Value> event;
  // A disconnected channel returns at once; the sleep keeps a polling caller from spinning.
  if (events_.receive_for(wait, event) == sync::ReceiveStatus::Disconnected) std::this_thread::sleep_for(wait);
  return event;
}

// Unlike next_event, this tells the caller a timeout from a disconnected channel, and does not
// sleep in the latter case.
sync::ReceiveStatus ProbeProcess::receive_event(std::chrono::milliseconds wait, std::optional<json::Value>& event) {
  return events_.receive_for(wait, event);
}

// A process whose state cannot be read counts as not running, the same as one that has exited.
bool ProbeProcess::running() {
  std::lock_guard lock(child_mutex_);
  auto state = child_.try_wait();
  return state && !state->has_value();
}

bool ProbeProcess::wait_for_probe_exit(double seconds) {
  auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  while (true) {
    // Tested before the deadline, so a wait of zero still notices a probe that has already gone.
    if (!running()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

// Later sends fail with "Broken pipe". close_probe_process counts on the end of input to make the
// probe leave by itself.
void ProbeProcess::close_input() {
  std::lock_guard lock(input_mutex_);
  input_.reset();
}

void ProbeProcess::kill() {
  // Shares `child_mutex_` with running(), so a kill and a status query do not touch the child at
  // the same time.
  std::lock_guard lock(child_mutex_);
  (void)child_.kill();
}

std::filesystem::path probe_program_path() { return settings::app_dir() / "bin" / "tarvel-probe-linux-amd64"; }

std::expected<std::unique_ptr<ProbeProcess>, AppError> spawn_latency_probe() {
  sys::Command command;
  command.program = probe_program_path().string();
  sys::SpawnOptions options;
  options.stdin_mode = sys::Stdio::Pipe;
  options.stdout_mode = sys::Stdio::Pipe;
  options.stderr_mode = sys::Stdio::Null;
  options.kill_on_close = true;
  auto child = sys::spawn(command, options);
  if (!child) return std::unexpected(AppError::io(child.error()));
  // A failed binding is logged and the probe is used all the same.
  if (auto bound = platform::bind_to_kill_job(*child); !bound) {
    log::warning(kLogModule, "无法把内核进程绑定到 Tarvel 的生命周期：" + bound.error().message);
  }
  // Both pipe ends are taken before the child is moved into the ProbeProcess.
  sys::PipeEnd input = child->take_stdin();
  sys::PipeEnd output = child->take_stdout();
  auto [sender, receiver] = sync::make_channel<json::Value>();
  auto probe = std::make_unique<ProbeProcess>(std::move(*child), std::move(input), std::move(receiver));
  if (!sync::spawn_detached_named("tarvel-probe-events",
                                  [output = std::move(output), sender = std::move(sender)]() mutable {
                                    read_probe_events(std::move(output), std::move(sender));
                                  })) {
    sys::IoError refused = sync::spawn_failure();
    // Without the reader thread no event would ever arrive, so the probe just started is closed
    // again and the spawn fails.
    close_probe_process(std::move(probe));
    return std::unexpected(AppError::io(refused));
  }
  return probe;
}

// Takes the ownership and accepts null. The probe gets 8 seconds to leave after its input closes,
// then it is killed and given 3 more, so the call can block for about 11 seconds.
void close_probe_process(std::unique_ptr<ProbeProcess> probe) {
  if (!probe) return;
  probe->close_input();
  if (!probe->wait_for_probe_exit(8.0)) {
    probe->kill();
    probe->wait_for_probe_exit(3.0);
  }
}

// The 50 ms bound how late the test loop notices a cancel while no events come.
std::optional<json::Value> poll_probe_event(ProbeProcess& probe) { return probe.next_event(50ms); }

bool LatencyWorker::cancel_requested() const { return state->cancel.load(); }

std::expected<std::pair<json::Array, json::Object>, AppError> build_probe_proxies(const json::Object& nodes) {
  std::vector<const json::Member*> order;
  for (const json::Member& member : nodes) order.push_back(&member);
  // Sorting by key makes the aliases independent of the order of the nodes: "b" and "a" become
  // node-1 and node-0 either way. The same nodes thus give the same launched key, and the probe
  // needs no new `init`.
  std::stable_sort(order.begin(), order.end(), [](const json::Member* a, const json::Member* b) { return a->key < b->key; });
  json::Array proxies;
  json::Object aliases;
  for (std::size_t i = 0; i < order.size(); ++i) {
    const json::Member& node = *order[i];
    if (!node.value.is_object()) return std::unexpected(AppError::internal("节点 " + node.key + " 不是对象"));
    std::string alias = "node-" + std::to_string(i);
    json::Object proxy = node.value.as_object();
    // Without the bookkeeping, a change in it does not alter the launched key.
    proxy.erase("_tarvel");
    // The value names another proxy, and this config knows its proxies by alias only.
    proxy.erase("dialer-proxy");
    proxy.set("name", alias);
    proxies.emplace_back(std::move(proxy));
    aliases.set(node.key, std::move(alias));
  }
  return std::make_pair(std::move(proxies), std::move(aliases));
}

// Members are sorted, so their order does not change the key, while the order of the proxies does.
// The interface is part of it, so a change of network adapter leads to a new `init`.
std::string launched_key_of(const json::Value& config, const std::string& interface_name) {
  json::PyJsonOptions options;
  options.ensure_ascii = true;
  options.sort_keys = true;
  std::string text = json::py_json_dumps(json::Array{config, interface_name}, options);
  return crypto::hex_lower(crypto::sha256(crypto::ByteView(text)));
}

// Text is passed on as it is; anything else is shown as its JSON.
std::string probe_detail_text(const json::Value& detail) {
  if (detail.is_string()) return detail.as_string();
  json::PyJsonOptions options;
  options.ensure_ascii = true;
  return json::py_json_dumps(detail, options);
}

// A detail from the probe becomes a refusal with that text; a missing or null one is an internal
// error.
AppError probe_error_text(const json::Value& event) {
  const json::Value* detail = event.get("detail");
  if (detail != nullptr && !detail->is_null()) return AppError::refused(probe_detail_text(*detail));
  return AppError::internal("probe error without detail");
}

// Results are written as they arrive, so after an error `results` still holds those that came
// before it. A cancel is no error: it returns success with what there is.
std::expected<void, AppError> run_latency_job(LatencyWorker& worker, const json::Object& nodes,
                                              const std::vector<std::string>& names, const std::string& job_id,
                                              const std::filesystem::path& folder, json::Object& results) {
  std::lock_guard slot(worker.probe_mutex);
  // The wait for the slot can last as long as another job, and a cancel may have come meanwhile.
  if (worker.cancel_requested()) return {};

  auto built = build_probe_proxies(nodes);
  if (!built) return std::unexpected(built.error());
  auto& [proxies, aliases] = *built;
  std::map<std::string, std::string> reverse;
  // Events carry aliases; this leads back from them to the node names.
  for (const json::Member& alias : aliases) reverse.emplace(alias.value.as_string(), alias.key);

  json::Value config = json::Object{{"proxies", std::move(proxies)}};
  auto adapter = platform::default_outbound_adapter();
  std::string interface_name = adapter ? adapter->first : std::string();
  std::string key = launched_key_of(config, interface_name);

  if (!worker.probe || !worker.probe->running()) {
    // A new process has had no `init`, so the old key must go, or the step below would be skipped.
    // It goes before the spawn, which may fail.
    worker.launched_key.reset();
    close_probe_process(std::move(worker.probe));
    auto spawned = spawn_latency_probe();
    if (!spawned) return std::unexpected(spawned.error());
    worker.probe = std::move(*spawned);
  }
  ProbeProcess& probe = *worker.probe;

  std::error_code made;
  // A folder that already exists is no error here.
  std::filesystem::create_directories(folder, made);
  if (made) return std::unexpected(AppError::io(sys::IoError::os(made.value())));

  // An empty `launched_key` equals no string, so a fresh probe gets its `init`.
  if (worker.launched_key != key) {
    json::Value init = json::Object{{"op", "init"},
                                    {"id", job_id},
                                    {"core", core::mihomo_path().string()},
                                    {"dir", folder.string()},
                                    {"config", config},
                                    {"url", worker.test_url.value_or(std::string())},
                                    {"interface", interface_name}};
    if (auto sent = send_command(worker, probe, std::move(init)); !sent) return sent;
    auto deadline = Clock::now() + 10s;
    while (true) {
      if (Clock::now() > deadline) return std::unexpected(AppError::refused(std::string(kInitTimeout)));
      auto event = probe.next_event(200ms);
      if (!event || !event->is_object()) continue;
      // Tested without looking at the id, as the reader's closing error event carries none.
      if (has_text(*event, "kind", "error")) return std::unexpected(probe_error_text(*event));
      // The id keeps events left over from an earlier job from counting. The key is stored at
      // `ready` and not at the send, so an unconfirmed config does not pass as launched.
      if (has_text(*event, "id", job_id) && has_text(*event, "kind", "ready")) {
        worker.launched_key = key;
        break;
      }
    }
  }

  // The loop above does not look at the cancel, so one that came during the start takes effect
  // here.
  if (worker.cancel_requested()) return {};

  json::Array aliased;
  for (const std::string& name : names) {
    const json::Value* alias = aliases.find(name);
    // A name that has no node is left out of the test without an error.
    if (alias != nullptr) aliased.push_back(*alias);
  }
  if (auto sent = send_command(worker, probe, json::Object{{"op", "test"}, {"id", job_id}, {"names", std::move(aliased)}});
      !sent) {
    return sent;
  }
  // The division rounds up to groups of 36, each worth 12 seconds, plus 10: 36 names give 22
  // seconds, 37 give 34, and none give 10.
  auto deadline = Clock::now() + std::chrono::seconds((names.size() + 35) / 36 * 12 + 10);
  std::optional<Clock::time_point> exit_deadline;
  bool cancel_sent = false;
  while (true) {
    bool cancelled = worker.cancel_requested();
    if (cancelled && !cancel_sent) {
      // Sent once. The loop then goes on to the probe's `done`, so the remaining events of this
      // job are taken off the channel before the probe is used again.
      if (auto sent = send_command(worker, probe, json::Object{{"op", "cancel"}, {"id", job_id}}); !sent) return sent;
      cancel_sent = true;
    }
    // At quit a probe that no longer answers its cancel must not hold the quit for the
    // whole test deadline.
    if (cancel_sent && worker.exiting.load()) {
      // Set on the first pass that sees both the sent cancel and the quit, so the grace does not
      // start anew on later passes.
      if (!exit_deadline) exit_deadline = Clock::now() + kExitGrace;
      if (Clock::now() > *exit_deadline) return {};
    }
    if (Clock::now() > deadline) return std::unexpected(AppError::refused(std::string(kTestTimeout)));
    auto event = poll_probe_event(probe);
    if (!event || !event->is_object()) continue;
    if (has_text(*event, "kind", "error")) return std::unexpected(probe_error_text(*event));
    // Events of another job are skipped; errors were handled above whatever their id.
    if (!has_text(*event, "id", job_id)) continue;
    if (has_text(*event, "kind", "done")) return {};
    // After a cancel results are dropped, but the wait for `done` continues.
    if (has_text(*event, "kind", "result") && !worker.cancel_requested()) {
      record_result(worker, *event, reverse, names, results);
    }
  }
}

// Blocks until a running job has released the slot. The next job then starts a new probe, and with
// no key kept it sends a new `init`.
void discard_probe(LatencyWorker& worker) {
  std::lock_guard slot(worker.probe_mutex);
  close_probe_process(std::move(worker.probe));
  worker.launched_key.reset();
}

void stop_latency_worker(LatencyWorker& worker) {
  // Both flags come before the discard, which waits for the job's lock; set later, they could not
  // shorten that wait. `exiting` comes first, so a job that sees the cancel also sees the quit and
  // applies its shorter deadline.
  worker.exiting.store(true);
  worker.state->cancel.store(true);
  discard_probe(worker);
}

}  // namespace tarvel::checks
