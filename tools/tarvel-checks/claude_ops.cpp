// sample_process_tcp {} -> {status, connections: [{pid, local, local_port, remote,
// remote_port}]}; classify_claude_process {name, path, arguments?, pid?} -> "yes", "no" or
// "undetermined" (without arguments the pid's own command line and existence decide);
// parse_ip_text {text} -> text or null; is_public_ip {ip}; json_int_or_zero {value?};
// update_fuse_record {steps: [[kind, seconds]...]} -> the episode as the snapshot's
// fuse_event; is_wrong_chain {connection, clear, foreign}; is_claude_connection
// {connection, rules: [[kind, value]...]}; guard_inactive_verdict {report?, now}.
//
// run_claude_monitor {port, secret, route, clear, listeners: {name: port}, foreign,
// statuses: [[seconds, status or null]...], seconds} selects "REJECT" in
// "tarvel-claude-guard", runs the monitor and the reject guard against that controller for
// `seconds`, with the exit guard's status of the route set at each given second (second 0's
// before the loops start; null removes it; a requested re-check gives the route its scripted
// status again at once),
// then stops them -> {published: the last report with fuse_event, log:
// [[level, message]...], threads_after_stop: this process's thread names 1 s after the stop}.
//
// run_route_fuse {port, secret, entries: [{route, group, member, exit_only?}], statuses:
// [[seconds, {route: status or null}]...], seconds} -> {messages: {route: last message},
// log, fuse_text: {route: route_fuse_text or null}} with the fuse held in an engine slot.
#include "tools/tarvel-checks/claude_ops.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "common/log/log.h"
#include "common/sync/named_thread.h"
#include "common/sys/app_clock.h"
#include "desktop/api/snapshot/snapshot_members.h"
#include "desktop/checks/claude_guard_usage.h"
#include "desktop/checks/claude_monitor.h"
#include "desktop/checks/claude_tests.h"
#include "desktop/checks/process_tcp.h"
#include "desktop/checks/route_fuse.h"
#include "desktop/core/connections.h"
#include "desktop/core/controller_client.h"

namespace tarvel::checks_tool {
namespace {

using Result = std::expected<json::Value, std::string>;

// Gives a shared null for a missing member or a command that is no object, so lookups can be
// nested without checks, as in is_wrong_chain. A found member is a reference into c and lives no
// longer than c.
const json::Value& member(const json::Value& c, std::string_view key) {
  static const json::Value null;
  const json::Value* v = c.is_object() ? c.get(key) : nullptr;
  return v == nullptr ? null : *v;
}

std::string text_of(const json::Value& c, std::string_view key) {
  const json::Value& v = member(c, key);
  return v.is_string() ? v.as_string() : std::string();
}

// The parser may hold a number in three forms, and scripts write both 2 and 2.5. Anything else
// counts as 0, so the string "2" given as seconds means second 0.
double number_of(const json::Value& v) {
  if (v.is_u64()) return static_cast<double>(v.as_u64());
  if (v.is_i64()) return static_cast<double>(v.as_i64());
  if (v.is_double()) return v.as_double();
  return 0;
}

// Elements that are not strings are dropped without an error: ["a", 1, "b"] gives a and b.
std::vector<std::string> texts_of(const json::Value& v) {
  std::vector<std::string> out;
  if (!v.is_array()) return out;
  for (const json::Value& e : v.as_array()) {
    if (e.is_string()) out.push_back(e.as_string());
  }
  return out;
}

json::Value address_value(const std::optional<text::IpAddress>& address) {
  return address ? json::Value(address->to_string()) : json::Value();
}

Result sample_process_tcp(const json::Value&) {
  checks::ProcessTcpSample sample = checks::sample_process_tcp();
  // Sorts pointers and copies nothing, so the sample must stay unchanged until the output is
  // built.
  std::vector<const checks::ProcessTcpConnection*> sorted;
  for (const auto& c : sample.connections) sorted.push_back(&c);
  // Ordering by pid, local port and remote port makes the output comparable between runs.
  // Connections equal in all three may come in either order.
  std::sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) {
    return std::tie(a->pid, a->local_port, a->remote_port) < std::tie(b->pid, b->local_port, b->remote_port);
  });
  json::Array connections;
  for (const auto* c : sorted) {
    connections.push_back(json::Object{{"pid", c->pid},
                                       {"local", address_value(c->local_address)},
                                       {"local_port", c->local_port},
                                       {"remote", address_value(c->remote_address)},
                                       {"remote_port", c->remote_port}});
  }
  json::Object out{{"status", checks::sample_status_name(sample.status)}, {"connections", std::move(connections)}};
  if (!sample.error.empty()) out.push_back("error", sample.error);
  return json::Value(std::move(out));
}

Result classify_claude_process(const json::Value& c) {
  checks::ProcessEntry entry{text_of(c, "name"), text_of(c, "path"),
                             static_cast<std::uint32_t>(checks::json_int_or_zero(c.get("pid")))};
  // An array, even an empty one, replaces the command line of the process; its existence is still
  // asked of the system. Any other type counts as not given.
  const json::Value& arguments = member(c, "arguments");
  checks::ProcessMatch match =
      arguments.is_array()
          ? checks::classify_claude_process(
                entry, [&](std::uint32_t) { return std::optional<std::vector<std::string>>(texts_of(arguments)); },
                checks::process_exists)
          : checks::classify_claude_process(entry);
  switch (match) {
    case checks::ProcessMatch::yes:
      return json::Value("yes");
    case checks::ProcessMatch::undetermined:
      return json::Value("undetermined");
    case checks::ProcessMatch::no:
      break;
  }
  return json::Value("no");
}

Result update_fuse_record(const json::Value& c) {
  // One record runs through all the steps, so each step builds on the ones before it.
  checks::ClaudeFuseRecord record;
  double now = 0;
  const json::Value& steps = member(c, "steps");
  if (!steps.is_array()) return std::unexpected(std::string("steps is not a list"));
  for (const json::Value& step : steps.as_array()) {
    if (!step.is_array() || step.as_array().size() != 2) return std::unexpected(std::string("a step is [kind, seconds]"));
    now = number_of(step.as_array()[1]);
    // The wall time is a fixed base plus the step's seconds, so second 5 becomes 1700000005 and
    // the result does not depend on when the test runs.
    checks::update_fuse_record(record, static_cast<std::uint8_t>(number_of(step.as_array()[0])), now, 1.7e9 + now);
  }
  // The episode is shown as of the last step's time. An empty list gives a fresh record at time 0.
  return api::fuse_event_value(record.episode, std::nullopt, now);
}

Result is_wrong_chain(const json::Value& c) {
  const json::Value& connection = member(c, "connection");
  const json::Value& chains = member(connection, "chains");
  std::vector<std::string> foreign = texts_of(member(c, "foreign"));
  // Chains that are missing or no array are passed as an empty list, while the connection itself
  // goes along unchanged.
  return json::Value(checks::is_wrong_chain(connection, chains.is_array() ? chains.as_array() : json::Array{},
                                            text_of(c, "clear"), std::set<std::string>(foreign.begin(), foreign.end())));
}

std::vector<checks::RoutingRule> rules_of(const json::Value& v) {
  std::vector<checks::RoutingRule> out;
  if (!v.is_array()) return out;
  for (const json::Value& rule : v.as_array()) {
    std::vector<std::string> pair = texts_of(rule);
    // Numbers are gone by now, so a rule like ["a", 1] has one text left and is skipped without an
    // error.
    if (pair.size() == 2) out.emplace_back(pair[0], pair[1]);
  }
  return out;
}

Result is_claude_connection(const json::Value& c) {
  return json::Value(checks::is_claude_connection(rules_of(member(c, "rules")), member(c, "connection")));
}

// Log records of the monitors, from any thread; a thread may still write after the capture
// has ended, so the lines live as long as the sink.
class LogCapture {
 public:
  LogCapture() {
    // The sink captures its own share of the lines and not this object, which is what lets a late
    // record arrive after the destructor. Only records of the monitors' log target are kept.
    previous_ = log::set_sink([lines = lines_](const log::Record& record) {
      if (log::target_text(record.target) != checks::kClaudeMonitorLog) return;
      std::lock_guard lock(lines->mutex);
      lines->array.push_back(json::Array{std::string(log::level_name(record.level)), record.message});
    });
  }
  // Puts the earlier sink back on every way out of the function that holds the capture, including
  // an early error return.
  ~LogCapture() { log::set_sink(std::move(previous_)); }
  // Returns a copy made under the lock, since monitor threads may still be adding lines.
  json::Value lines() {
    std::lock_guard lock(lines_->mutex);
    return lines_->array;
  }

 private:
  struct Lines {
    std::mutex mutex;
    json::Array array;
  };
  std::shared_ptr<Lines> lines_ = std::make_shared<Lines>();
  log::Sink previous_;
};

// Plays `statuses` ([[seconds, value]...]) against the exit guard state for `total`
// seconds. Like the exit guard, it answers a requested re-check at once, with the status
// the script gives the route then. The steps at second 0 or before are applied before
// `start_loops` runs, so a loop's first pass already sees them, however late a loaded machine
// schedules it.
void play_statuses(core::ExitMonitorState& exit, const json::Value& statuses, double total,
                   const std::function<void()>& start_loops,
                   const std::function<void(core::ExitMonitorState&, const json::Value&)>& apply,
                   const std::function<void(core::ExitMonitorState&, const std::string& route)>& recheck) {
  // The position of the next step, which only moves forward. Steps must therefore be in order of
  // time: with [[0, a], [5, b], [2, c]], c waits behind b until second 5.
  std::size_t next = 0;
  const json::Array empty;
  const json::Array& steps = statuses.is_array() ? statuses.as_array() : empty;
  // Applies the steps due by `second` (seconds since the start).
  auto apply_due = [&](double second) {
    // A malformed step ends the loop without moving on, so it also holds back the steps after it.
    while (next < steps.size() && steps[next].is_array() && steps[next].as_array().size() == 2 &&
           number_of(steps[next].as_array()[0]) <= second) {
      apply(exit, steps[next].as_array()[1]);
      ++next;
    }
  };
  apply_due(0);
  start_loops();
  // The clock starts after the loops are launched, so the script's seconds do not include the time
  // spent launching them.
  auto start = std::chrono::steady_clock::now();
  for (;;) {
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    apply_due(elapsed);
    // The routes are gathered under the lock and answered after its release, so setting a status
    // and waking the loops happens without recheck_mutex held.
    std::vector<std::string> due;
    {
      std::lock_guard lock(exit.recheck_mutex);
      for (auto& [route, request] : exit.recheck_requests) {
        if (request.pending) due.push_back(route);
        // Cleared under the same lock that read it, so a request made after this pass is seen as
        // new by the next one.
        request.pending = false;
      }
    }
    for (const std::string& route : due) recheck(exit, route);
    // Tested after the steps are applied, so with a total of 3 a step at second 3 still takes
    // effect. Even a total of 0 makes one full pass.
    if (elapsed >= total) return;
    // The pause sets how finely the script is timed: a step or a re-check request can wait about
    // 20 ms, or longer on a loaded machine.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void set_status(core::ExitMonitorState& exit, const std::string& route, const json::Value& status) {
  {
    std::lock_guard lock(exit.statuses_mutex);
    // Any value that is not a string removes the route's status, not only null.
    if (status.is_string()) exit.statuses[route] = status.as_string();
    else exit.statuses.erase(route);
  }
  // Comes after the change and outside the lock, so a woken loop finds the new status and can take
  // the mutex. It signals even if the status is the same as before, which is what lets a re-check
  // be answered with an unchanged status.
  core::signal_route_alarms(exit, route);
}

// The scripted status of each route, as last set.
class ScriptedStatuses {
 public:
  void set(core::ExitMonitorState& exit, const std::string& route, const json::Value& status) {
    {
      std::lock_guard lock(mutex_);
      // Remembered apart from the exit state, so a later re-check can set the scripted status
      // again whatever that state holds by then.
      current_[route] = status;
    }
    set_status(exit, route, status);
  }
  void recheck(core::ExitMonitorState& exit, const std::string& route) {
    json::Value status;
    {
      std::lock_guard lock(mutex_);
      // A route the script has not set yet gets a null entry here, so its re-check removes the
      // status.
      status = current_[route];
    }
    set_status(exit, route, status);
  }

 private:
  std::mutex mutex_;
  std::map<std::string, json::Value> current_;
};

json::Value thread_names() {
  json::Array names;
  std::error_code ec;
  // Linux lists each thread of the process as a directory here, with its name in comm, cut to 15
  // characters; longer names cannot be matched in full. If the directory cannot be opened, the
  // list is empty.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream in(task.path() / "comm");
    std::string name;
    // A thread can end between the listing and the read; it then has no name to give and is left
    // out.
    if (std::getline(in, name)) names.push_back(name);
  }
  return names;
}

settings::ControllerEndpoint endpoint_of(const json::Value& c) {
  return settings::ControllerEndpoint{text_of(c, "secret"),
                                      static_cast<std::uint16_t>(checks::json_int_or_zero(c.get("port")))};
}

Result run_claude_monitor(const json::Value& c) {
  // Declared first, so it sees the records of the whole run and is destroyed last.
  LogCapture log;
  auto exit = std::make_shared<core::ExitMonitorState>();
  auto state = std::make_shared<core::ClaudeMonitorState>();
  state->config.endpoint = endpoint_of(c);
  state->config.route = text_of(c, "route");
  state->config.outlet = text_of(c, "clear");
  if (const json::Value& listeners = member(c, "listeners"); listeners.is_object()) {
    for (const auto& m : listeners.as_object()) {
      state->config.listener_ports.emplace_back(m.key, static_cast<std::uint16_t>(checks::json_int_or_zero(&m.value)));
    }
  }
  std::vector<std::string> foreign = texts_of(member(c, "foreign"));
  state->config.other_listeners = std::set<std::string>(foreign.begin(), foreign.end());
  state->config.domains = rules_of(member(c, "rules"));
  // The monitor's config and the script share this one object; it is the way the played statuses
  // reach the loops.
  state->config.exit_monitor = exit;
  // Done before any alarm or thread exists, so a controller that refuses ends the op with nothing
  // to stop.
  if (auto set = core::select_proxy(state->config.endpoint, checks::kClaudeGuardGroup, "REJECT"); !set) {
    return std::unexpected(set.error().message);
  }
  // Both alarms are registered for the same route, so a status change signals both. This has to
  // happen before the script starts, as its first step already signals.
  core::register_route_alarm(*exit, state->config.route, state->alarm);
  core::register_route_alarm(*exit, state->config.route, state->second_alarm);
  core::set_claude_guard_handle(state->config.endpoint, state->second_alarm);
  core::MonotonicTime created = std::chrono::steady_clock::now();
  core::RouteRuntimeLoops loops = checks::claude_monitor_loops();
  std::string route = state->config.route;
  ScriptedStatuses script;
  play_statuses(
      *exit, member(c, "statuses"), number_of(member(c, "seconds")),
      [&] {
        // The threads are detached and cannot be joined; each holds its own share of the state,
        // which therefore outlives this function's pointer if a loop is slow to end.
        sync::spawn_detached_named("tarvel-claude-reject",
                                   [body = loops.claude_reject, state, created] { body(state, created); });
        sync::spawn_detached_named("tarvel-claude-monitor", [body = loops.claude_monitor, state] { body(state); });
      },
      [&](core::ExitMonitorState& e, const json::Value& status) { script.set(e, route, status); },
      [&](core::ExitMonitorState& e, const std::string& r) { script.recheck(e, r); });
  json::Value published;
  {
    // The loops are still running, so the report is copied under its lock, before the stop can
    // affect it. If none was published, the member stays null.
    std::lock_guard lock(state->report_mutex);
    if (state->report) {
      published = *state->report;
      published.as_object().set("fuse_event", api::fuse_event_value(state->fuse_event, state->report_at,
                                                                    sys::monotonic_seconds()));
    }
  }
  // The order matters for the thread list: stop the monitor, withdraw the handle, give up this
  // share of the state, then wait a second. A loop that has not ended by then shows up in
  // threads_after_stop, and lines logged while stopping are still captured.
  core::stop_claude_monitor(*state);
  core::set_claude_guard_handle(std::nullopt, {});
  state.reset();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  return json::Value(json::Object{{"published", std::move(published)}, {"log", log.lines()},
                                  {"threads_after_stop", thread_names()}});
}

Result run_route_fuse(const json::Value& c) {
  LogCapture log;
  auto exit = std::make_shared<core::ExitMonitorState>();
  auto state = std::make_shared<core::RouteFuseState>();
  state->endpoint = endpoint_of(c);
  state->exit_monitor = exit;
  const json::Value& entries = member(c, "entries");
  if (entries.is_array()) {
    for (const json::Value& e : entries.as_array()) {
      state->targets.push_back(core::FuseTarget{text_of(e, "route"), text_of(e, "group"), text_of(e, "member"),
                                                json::truthy(e.get("exit_only"))});
    }
  }
  // One alarm serves all the targets, so a status change on one of their routes wakes the single
  // fuse loop.
  for (const core::FuseTarget& target : state->targets) core::register_route_alarm(*exit, target.route, state->alarm);
  core::RouteRuntime runtime;
  // route_fuse_text looks the fuse up through the runtime, so the slot must be filled before the
  // texts are asked for.
  runtime.route_fuse = state;
  core::RouteRuntimeLoops loops = checks::claude_monitor_loops();
  ScriptedStatuses script;
  play_statuses(
      *exit, member(c, "statuses"), number_of(member(c, "seconds")),
      [&] { sync::spawn_detached_named("tarvel-route-fuse", [body = loops.route_fuse, state] { body(state); }); },
      [&](core::ExitMonitorState& e, const json::Value& statuses) {
        // A step here maps routes to statuses, unlike the single value of run_claude_monitor.
        // Routes it does not name keep their status, and a step that is no object changes nothing.
        if (!statuses.is_object()) return;
        for (const auto& m : statuses.as_object()) script.set(e, m.key, m.value);
      },
      [&](core::ExitMonitorState& e, const std::string& r) { script.recheck(e, r); });
  json::Object messages;
  {
    // The loop still runs and may be writing its messages, so they are copied under the lock.
    std::lock_guard lock(state->tables_mutex);
    for (const auto& [route, message] : state->last_messages) messages.push_back(route, message);
  }
  json::Object fuse_text;
  // Has to come before the slot is emptied below. A target without a text is listed with null and
  // not left out.
  for (const core::FuseTarget& target : state->targets) {
    auto text = core::route_fuse_text(runtime, target.route);
    fuse_text.set(target.route, text ? json::Value(*text) : json::Value());
  }
  {
    // Only the slot's share is dropped here; the local pointer keeps the fuse alive for the stop
    // that follows.
    std::lock_guard lock(runtime.fuse_mutex);
    runtime.route_fuse.reset();
  }
  // Unlike the monitor op, this one does not wait after the stop, so lines the loop writes later
  // are missing from the log.
  core::stop_route_fuse(*state);
  return json::Value(json::Object{{"messages", std::move(messages)}, {"log", log.lines()}, {"fuse_text", std::move(fuse_text)}});
}

}  // namespace

const std::map<std::string, ClaudeOp, std::less<>>& claude_operations() {
  static const std::map<std::string, ClaudeOp, std::less<>> ops{
      {"sample_process_tcp", sample_process_tcp},
      {"classify_claude_process", classify_claude_process},
      {"parse_ip_text",
       [](const json::Value& c) -> Result { return address_value(checks::parse_ip_text(text_of(c, "text"))); }},
      {"is_public_ip",
       [](const json::Value& c) -> Result {
         // Text that is no address is an error here, while parse_ip_text answers null, because
         // true or false would say something about an address that does not exist.
         auto address = text::parse_ip_address(text_of(c, "ip"));
         if (!address) return std::unexpected(fmt::format("not an IP address: {}", text_of(c, "ip")));
         return json::Value(checks::is_public_ip(*address));
       }},
      {"json_int_or_zero", [](const json::Value& c) -> Result { return json::Value(checks::json_int_or_zero(c.get("value"))); }},
      {"update_fuse_record", update_fuse_record},
      {"is_wrong_chain", is_wrong_chain},
      {"is_claude_connection", is_claude_connection},
      {"guard_inactive_verdict",
       [](const json::Value& c) -> Result {
         // A missing report is passed as no report at all. An explicit null is passed on as a
         // report whose value is null, so the two can be tested apart.
         const json::Value* report = c.get("report");
         return json::Value(checks::guard_verdict_name(checks::guard_inactive_verdict(
             report == nullptr ? std::nullopt : std::optional<json::Value>(*report), number_of(member(c, "now")))));
       }},
      {"run_claude_monitor", run_claude_monitor},
      {"run_route_fuse", run_route_fuse},
  };
  return ops;
}

}  // namespace tarvel::checks_tool
