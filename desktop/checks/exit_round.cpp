/*
 * Measures the public exit address of each node in a round, in two stages that share one set of
 * pending names. run_exit_stability_round first sends the nodes with a proxy exit to one probe
 * process, kept in the job for later rounds; probe_phase takes a name out of the set as its result
 * arrives. What is still pending, because the probe is absent, failed or left nodes out, goes to
 * node_by_node, which measures each node by itself. Samples reach on_sample on the caller's
 * thread, an empty one meaning no exit was found, and a false from it ends the round.
 */
#include "desktop/checks/exit_round.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "common/crypto/random.h"
#include "common/json/py_text.h"
#include "common/log/log.h"
#include "common/sync/named_thread.h"
#include "common/sys/outside_endpoints.h"
#include "common/text/ip_address.h"
#include "common/text/py_str.h"
#include "common/text/unicode.h"
#include "desktop/checks/exit/address_checks.h"
#include "desktop/checks/latency_worker.h"
#include "desktop/checks/node_test_env.h"
#include "desktop/checks/node_tests.h"
#include "desktop/core/mihomo_path.h"
#include "desktop/platform/json_truthy.h"
#include "desktop/platform/network_adapters.h"

namespace tarvel::checks {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kDesktopLog = "tarvel.desktop";
constexpr std::string_view kProbeExited = "测速服务已退出，请重新测速。";
constexpr double kEchoTimeoutSeconds = 5.0;
constexpr std::size_t kMaxWorkers = 4;

// Owns the probe process until close(). After that probe_ is null: sends fail with a broken pipe
// error and next_event reports Disconnected, while pid() still answers from its own copy.
class ProcessSession final : public ProbeSession {
 public:
  // pid_ is declared before probe_, so it is read before the pointer is moved away; swapping the
  // two members would read through a moved-from argument.
  explicit ProcessSession(std::unique_ptr<ProbeProcess> probe) : pid_(probe->pid()), probe_(std::move(probe)) {}
  ~ProcessSession() override { close(); }

  sync::ReceiveStatus next_event(std::chrono::milliseconds wait, std::optional<json::Value>& event) override {
    if (!probe_) {
      std::this_thread::sleep_for(wait);
      return sync::ReceiveStatus::Disconnected;
    }
    return probe_->receive_event(wait, event);
  }
  std::expected<void, AppError> send_command(const json::Value& command) override {
    if (!probe_) return std::unexpected(AppError::io(sys::IoError::with_message(sys::IoErrorKind::Other, "Broken pipe")));
    return probe_->send(command);
  }
  void close() override { close_probe_process(std::move(probe_)); }
  std::uint32_t pid() const override { return pid_; }

 private:
  std::uint32_t pid_;
  std::unique_ptr<ProbeProcess> probe_;
};

// In the probe phase these errors send the round on to node_by_node, while others end it.
bool is_io(const AppError& error) {
  using settings::ErrorCode;
  return error.code == ErrorCode::io_error || error.code == ErrorCode::timeout ||
         error.code == ErrorCode::permission_denied || error.code == ErrorCode::not_found;
}

bool is_multicast(const text::IpAddress& address) {
  // IPv4 multicast is 224 to 239 in the first byte: 239 is 0xef and masks to 0xe0, while 240 is
  // 0xf0 and does not match.
  return address.v6 ? address.bytes[0] == 0xff : (address.bytes[0] & 0xf0) == 0xe0;
}

bool without_proxy_exit(const std::string& type) { return type == "pass" || type == "direct" || type == "reject"; }

// `py_str` of any `type` member: the probe phase screens what Python's str() would show.
std::string screened_type(const json::Value& node) {
  const json::Value* type = node.get("type");
  return type == nullptr ? std::string() : text::to_lower(text::py_str(*type));
}

const json::Value* text_member(const json::Value& value, std::string_view key) {
  const json::Value* member = value.get(key);
  return member != nullptr && member->is_string() ? member : nullptr;
}

// How the probe phase ended.
struct Phase {
  // `finished` and `failed` both go on to node_by_node with the names still pending, `failed`
  // dropping the probe as well; `stopped` means on_sample returned false and ends the round.
  enum Kind { finished, stopped, failed } kind = finished;
  std::string text;
};

Phase failed(std::string text) { return Phase{Phase::failed, std::move(text)}; }

using Pending = std::set<std::string, std::less<>>;

// The probe phase with the slot held; an error ends the whole round.
std::expected<Phase, AppError> probe_phase(ExitStabilityJob& job, ExitStabilityEnv& env,
                                           const json::Object& candidates, const std::filesystem::path& work_dir,
                                           Pending& pending, const SampleCallback& on_sample) {
  // Held for the whole phase, on_sample calls included, so rounds that share the job use the probe
  // in turn.
  std::lock_guard slot(job.probe_mutex);
  if (!job.probe) {
    auto spawned = env.spawn_probe();
    if (!spawned) {
      if (is_io(spawned.error())) return failed(spawned.error().message);
      return std::unexpected(spawned.error());
    }
    job.probe = std::shared_ptr<ProbeSession>(std::move(*spawned));
  }
  ProbeSession& session = *job.probe;

  auto built = build_probe_proxies(candidates);
  if (!built) {
    if (is_io(built.error())) return failed(built.error().message);
    return std::unexpected(built.error());
  }
  auto& [proxies, aliases] = *built;
  std::map<std::string, std::string, std::less<>> reverse;
  for (const json::Member& alias : aliases) reverse.emplace(alias.value.as_string(), alias.key);

  // A new id per round tells this round's events from those an earlier one left in a reused
  // session.
  std::string task = crypto::random_uuid_simple();
  std::error_code made;
  std::filesystem::create_directories(work_dir, made);
  if (made) return failed(AppError::io(sys::IoError::os(made.value())).message);

  // build_probe_proxies numbers the aliases in byte order of the names.
  json::Array names;
  // Three aliases give node-0, node-1 and node-2; these must match the aliases, or the results
  // find no name in `reverse`.
  for (std::size_t i = 0; i < aliases.size(); ++i) names.emplace_back(fmt::format("node-{}", i));
  json::Value command = json::Object{{"op", "exits"},
                                     {"id", task},
                                     {"core", core::mihomo_path().string()},
                                     {"dir", work_dir.string()},
                                     {"config", json::Object{{"proxies", std::move(proxies)}}},
                                     {"interface", env.probe_interface()},
                                     {"names", std::move(names)}};
  if (auto sent = session.send_command(command); !sent) return failed(sent.error().message);

  auto deadline = Clock::now() + exit_round_deadline(candidates.size());
  bool cancel_sent = false;
  while (true) {
    // The cancel command is sent once and the loop goes on: results still count until the probe
    // reports done, fails or runs out of time.
    if (job.cancel_requested() && !cancel_sent) {
      if (auto sent = session.send_command(json::Object{{"op", "cancel"}, {"id", task}}); !sent) {
        return failed(sent.error().message);
      }
      cancel_sent = true;
    }
    if (Clock::now() > deadline) return failed(std::string(kExitRoundTimeout));
    std::optional<json::Value> event;
    auto status = session.next_event(100ms, event);
    if (status == sync::ReceiveStatus::Disconnected) return failed(std::string(kProbeExited));
    if (status == sync::ReceiveStatus::TimedOut || !event) continue;
    const json::Value* kind = text_member(*event, "kind");
    const json::Value* id = event->get("id");
    // A null id counts as none. An error without an id is taken as this round's; one with another
    // id is passed over.
    if (id != nullptr && id->is_null()) id = nullptr;
    bool ours = id != nullptr && *id == json::Value(task);
    if (kind != nullptr && kind->as_string() == "error" && (id == nullptr || ours)) {
      const json::Value* detail = event->get("detail");
      return failed(detail == nullptr ? std::string() : text::py_str(*detail));
    }
    if (!ours || kind == nullptr) continue;
    if (kind->as_string() == "done") return Phase{};
    if (kind->as_string() != "exit") continue;
    const json::Value* alias = text_member(*event, "name");
    auto found = reverse.find(alias == nullptr ? std::string_view() : std::string_view(alias->as_string()));
    if (found == reverse.end()) continue;
    auto open = pending.find(found->second);
    // Already answered: a second result for the same node is dropped, so on_sample hears of it
    // once.
    if (open == pending.end()) continue;
    const json::Value* ip = event->get("ip");
    std::optional<std::string> sample;
    // A null or empty ip becomes an empty sample; the node counts as answered and is not measured
    // again.
    if (platform::json_truthy(ip) != nullptr) sample = text::py_str(*ip);
    // Copied first, since the erase destroys the string `open` points to.
    std::string name = *open;
    pending.erase(open);
    if (!on_sample(name, sample)) return Phase{Phase::stopped, {}};
  }
}

// The nodes still open, each through its own listener core, on up to four workers; the
// results come back to this thread in the order they are handed over.
bool node_by_node(ExitStabilityJob& job, ExitStabilityEnv& env, const json::Object& nodes, const Pending& pending,
                  const SampleCallback& on_sample) {
  // A cancelled round returns true: false is kept for a stop asked for by on_sample.
  if (job.cancel_requested() || pending.empty()) return true;
  std::deque<std::pair<std::string, const json::Value*>> work;
  for (const json::Member& node : nodes) {
    // The pointers refer into `nodes`, which outlives them because the workers are joined before
    // the return.
    if (pending.contains(node.key)) work.emplace_back(node.key, &node.value);
  }
  std::mutex mutex;
  std::condition_variable handed;
  std::deque<std::pair<std::string, std::optional<std::string>>> results;
  std::size_t running = 0;
  bool stop_taking = false;
  std::exception_ptr fault;  // a worker's, handed on once all workers have ended
  auto measure = [&] {
    while (true) {
      std::pair<std::string, const json::Value*> next;
      {
        std::lock_guard lock(mutex);
        if (work.empty() || stop_taking) break;
        next = std::move(work.front());
        work.pop_front();
      }
      std::optional<std::string> sample;
      // After a cancel the rest of the queue is still handed over, with empty samples, and no
      // further measurement is begun.
      if (!job.cancel_requested()) {
        if (auto exit = env.node_public_exit(*next.second)) sample = std::move(*exit);
      }
      std::lock_guard lock(mutex);
      results.emplace_back(std::move(next.first), std::move(sample));
      handed.notify_all();
    }
  };
  auto worker = [&] {
    // Catching here lets the count below fall even when measure throws; otherwise the wait for
    // running == 0 would never end.
    std::exception_ptr failed = sync::run_guarded("exit-round", measure);
    std::lock_guard lock(mutex);
    if (failed) {
      stop_taking = true;
      if (!fault) fault = failed;
    }
    --running;
    handed.notify_all();
  };
  std::vector<std::jthread> threads;
  // Ten nodes get four workers, two nodes get two. Reading `work` needs no lock, as no worker runs
  // yet.
  std::size_t count = std::min(work.size(), kMaxWorkers);
  for (std::size_t i = 0; i < count; ++i) {
    {
      std::lock_guard lock(mutex);
      // Counted before the start, because a quick worker could otherwise take the unsigned count
      // below zero.
      ++running;
    }
    auto thread = sync::spawn_named("tarvel-exit-round", worker);
    // Threads that did start carry the whole queue, so a failed start only lowers the number of
    // workers.
    if (!thread) {
      std::lock_guard lock(mutex);
      --running;
      break;
    }
    threads.push_back(std::move(*thread));
  }
  if (threads.empty()) {
    // Without a thread of its own the round measures on this one.
    {
      std::lock_guard lock(mutex);
      ++running;
    }
    worker();
  }

  bool ran_to_end = true;
  std::unique_lock lock(mutex);
  while (true) {
    // Wakes for a result or for the end of the last worker. Results go first, so those queued when
    // running reaches 0 are still delivered.
    handed.wait(lock, [&] { return !results.empty() || running == 0; });
    if (results.empty()) break;
    auto [name, sample] = std::move(results.front());
    results.pop_front();
    // on_sample runs unlocked, so workers can hand over results while it works.
    lock.unlock();
    bool go_on = on_sample(name, sample);
    lock.lock();
    if (!go_on) {
      ran_to_end = false;
      // Workers finish the node in hand and take no more; results not yet delivered are dropped.
      stop_taking = true;
      break;
    }
  }
  // Must come before the join: a worker needs the mutex to end.
  lock.unlock();
  threads.clear();  // joins: the round returns only after its workers ended
  if (fault) std::rethrow_exception(fault);
  return ran_to_end;
}

}  // namespace

std::unique_ptr<ProbeSession> probe_session_of(std::unique_ptr<ProbeProcess> probe) {
  return std::make_unique<ProcessSession>(std::move(probe));
}

bool regular_file_present(const std::filesystem::path& path) {
  std::error_code error;
  // symlink_status does not follow links, so a link to a file counts as absent, as does a path
  // whose status cannot be read.
  auto status = std::filesystem::symlink_status(path, error);
  return !error && status.type() == std::filesystem::file_type::regular;
}

bool ExitStabilityEnv::core_present() { return regular_file_present(core::mihomo_path()); }

bool ExitStabilityEnv::probe_present() { return regular_file_present(probe_program_path()); }

std::expected<std::unique_ptr<ProbeSession>, AppError> ExitStabilityEnv::spawn_probe() {
  auto spawned = spawn_latency_probe();
  if (!spawned) return std::unexpected(spawned.error());
  return probe_session_of(std::move(*spawned));
}

std::string ExitStabilityEnv::probe_interface() {
  auto adapter = platform::default_outbound_adapter();
  return adapter ? adapter->first : std::string();
}

std::expected<std::string, AppError> ExitStabilityEnv::node_public_exit(const json::Value& node) {
  std::shared_ptr<NodeTestEnv> env = node_test_env();
  ListenExitSteps steps;
  steps.build_config = [env](const json::Value& one) {
    return build_node_test_config([env] { return env->core_present(); }, one, json::Value());
  };
  steps.start_listen = [env](const json::Value& config,
                             std::uint16_t port) -> std::expected<std::shared_ptr<void>, AppError> {
    auto guard = env->start_listen_core(config, port);
    if (!guard) return std::unexpected(guard.error());
    // Typed as void, yet the shared pointer keeps the ListenCore's deleter, so dropping the last
    // copy destroys the core.
    return std::shared_ptr<void>(std::shared_ptr<core::ListenCore>(std::move(*guard)));
  };
  steps.public_ip = [env](std::uint16_t port, const std::string& host, double timeout) {
    return env->public_ip_via_port(port, host, timeout);
  };
  return node_public_exit_through(steps, node, ipv4_echo_hosts());
}

std::shared_ptr<ExitStabilityEnv> default_exit_stability_env() {
  static const std::shared_ptr<ExitStabilityEnv> env = std::make_shared<ExitStabilityEnv>();
  return env;
}

std::vector<std::string> ipv4_echo_hosts() { return {sys::check_host("echo_v4_a"), sys::check_host("echo_v4_b")}; }

// Asks the hosts in turn through a core listening for this node. A refusal or an unusable address
// leads to the next host; another kind of error ends the search at once.
std::expected<std::string, AppError> node_public_exit_through(const ListenExitSteps& steps, const json::Value& node,
                                                              const std::vector<std::string>& hosts) {
  const json::Value* type = text_member(node, "type");
  if (type != nullptr && without_proxy_exit(text::to_lower(type->as_string()))) {
    return std::unexpected(AppError::refused(std::string(kNoProxyExit)));
  }
  auto config = steps.build_config(node);
  if (!config) return std::unexpected(config.error());
  // `guard` must live until the return, as the hosts are asked through the port it listens on.
  auto guard = steps.start_listen(config->first, config->second);
  if (!guard) return std::unexpected(guard.error());
  for (const std::string& host : hosts) {
    auto answer = steps.public_ip(config->second, host, kEchoTimeoutSeconds);
    if (!answer) {
      if (answer.error().code == settings::ErrorCode::action_refused) continue;
      return std::unexpected(answer.error());
    }
    auto address = read_ip_text(*answer);
    if (!address || !is_global_ip(*address) || is_multicast(*address)) continue;
    return canonical_ip_text(*address);
  }
  return std::unexpected(AppError::refused(std::string(kNoPublicIp)));
}

std::chrono::seconds exit_round_deadline(std::size_t candidates) {
  // 17 s for each begun group of 16, plus 15: 1 to 16 candidates give 32 s, 17 give 49, none gives
  // 15.
  return std::chrono::seconds((candidates + 15) / 16 * 17 + 15);
}

std::expected<bool, AppError> run_exit_stability_round(ExitStabilityJob& job, const json::Object& nodes,
                                                       const std::filesystem::path& work_dir,
                                                       const SampleCallback& on_sample) {
  std::shared_ptr<ExitStabilityEnv> env = job.env ? job.env : default_exit_stability_env();
  Pending pending;
  for (const json::Member& node : nodes) pending.insert(node.key);

  if (env->probe_present()) {
    json::Object candidates;
    for (const json::Member& node : nodes) {
      if (without_proxy_exit(screened_type(node.value))) {
        // Erased and reported here, so node_by_node does not take up the node again.
        pending.erase(node.key);
        if (!on_sample(node.key, std::nullopt)) return false;
        continue;
      }
      candidates.push_back(node.key, node.value);
    }
    if (!candidates.empty()) {
      auto phase = probe_phase(job, *env, candidates, work_dir, pending, on_sample);
      if (!phase) return std::unexpected(phase.error());
      if (phase->kind == Phase::stopped) return false;
      if (phase->kind == Phase::failed) {
        log::info(kDesktopLog, fmt::format("测速组件的出口检测未完成，改为逐个节点检测：{}", phase->text));
        std::shared_ptr<ProbeSession> session;
        {
          std::lock_guard slot(job.probe_mutex);
          // Taken out under the lock so the next round starts a new probe, and closed outside it
          // so that closing does not hold the slot.
          session = std::move(job.probe);
        }
        if (session) session->close();
      }
    }
  }
  return node_by_node(job, *env, nodes, pending, on_sample);
}

}  // namespace tarvel::checks
