#include "desktop/checks/claude_monitor.h"

#include <map>
#include <unordered_map>

#include <fmt/format.h>

#include "common/log/log.h"
#include "common/sys/app_clock.h"
#include "common/text/lines.h"
#include "common/text/py_str.h"
#include "common/text/unicode.h"
#include "desktop/checks/claude_tests.h"
#include "desktop/checks/route_fuse.h"
#include "desktop/core/connections.h"
#include "desktop/core/controller_client.h"
#include "desktop/core/core_process.h"
#include "desktop/core/exit_guard.h"
#include "desktop/platform/network_adapters.h"

namespace tarvel::checks {
namespace {

using core::ClaudeMonitorState;

enum class Flow { stop, restart, next };
enum class Outcome { tripped, unconfirmed, released };

// Kept by the thread between cycles.
struct MonitorMemory {
  ProcessTcpSet previous;
  std::vector<std::string> alarms;
  std::string logged;
};

std::string text_of(const json::Value* v) { return text::py_str_optional(v); }

const json::Value* member(const json::Value& object, std::string_view key) {
  return object.is_object() ? object.get(key) : nullptr;
}

bool has_text(const json::Array& chains, std::string_view text) {
  return std::any_of(chains.begin(), chains.end(),
                     [&](const json::Value& c) { return c.is_string() && c.as_string() == text; });
}

std::string strip_guard_prefix(std::string inbound) {
  if (inbound.starts_with("guard-in-")) inbound.erase(0, 9);
  return inbound;
}

std::shared_ptr<core::ServiceCoreSession> service_session(const settings::ControllerEndpoint& endpoint) {
  const auto* session = std::get_if<settings::ControllerEndpoint::Session>(&endpoint.target);
  if (session == nullptr) return nullptr;
  return std::dynamic_pointer_cast<core::ServiceCoreSession>(*session);
}

using text::join;

using IndexKey = std::pair<std::string, std::uint16_t>;

IndexKey key_of(const std::optional<text::IpAddress>& address, std::int64_t port) {
  return {address ? address->to_string() : std::string(), static_cast<std::uint16_t>(port)};
}

// The OS connections the core connection `m` (its metadata) stands for.
std::vector<const ProcessTcpConnection*> matching_os(const std::map<IndexKey, std::vector<const ProcessTcpConnection*>>& index,
                                                     const json::Value& m, const core::ClaudeMonitorConfig& config) {
  std::vector<const ProcessTcpConnection*> out;
  if (index.empty() || text::to_lower(text_of(member(m, "network"))) != "tcp") return out;
  std::int64_t source_port = json_int_or_zero(member(m, "sourcePort"));
  if (source_port < 0 || source_port > 65535) return out;
  auto found = index.find(key_of(parse_ip_text(text_of(member(m, "sourceIP"))), source_port));
  if (found == index.end()) return out;
  bool tun = text::to_lower(text_of(member(m, "type"))) == "tun";
  for (const ProcessTcpConnection* o : found->second) {
    if (!tun) {
      if (!o->remote_address || !is_loopback_ip(*o->remote_address)) continue;
      std::int64_t inbound_port = json_int_or_zero(member(m, "inboundPort"));
      if (inbound_port != 0) {
        if (o->remote_port == inbound_port) out.push_back(o);
        continue;
      }
      const json::Value* name = member(m, "inboundName");
      if (name == nullptr || !name->is_string()) continue;
      for (const auto& [listener, port] : config.listener_ports) {
        if (listener == name->as_string() && o->remote_port == port) {
          out.push_back(o);
          break;
        }
      }
    } else {
      if (o->remote_port != json_int_or_zero(member(m, "destinationPort"))) continue;
      auto destination = parse_ip_text(text_of(member(m, "destinationIP")));
      if (destination && (!o->remote_address || !same_ip(*o->remote_address, *destination))) continue;
      out.push_back(o);
    }
  }
  return out;
}

std::optional<std::string> exit_status(const ClaudeMonitorState& state) {
  if (!state.config.exit_monitor) return std::nullopt;
  return route_exit_status(*state.config.exit_monitor, state.config.route);
}

bool verified(const std::optional<std::string>& status) { return status && *status == kExitVerified; }

bool stopped(ClaudeMonitorState& state) {
  std::lock_guard lock(state.stop.mutex);
  return state.stop.stopped;
}

// "REJECT" unless it is already the cached selection; true once it holds.
bool select_reject(ClaudeMonitorState& state) {
  if (state.selected == "REJECT") return true;
  auto set = core::select_proxy(state.config.endpoint, kClaudeGuardGroup, "REJECT");
  state.selected = set ? std::optional<std::string>("REJECT") : std::nullopt;
  return set.has_value();
}

Flow cycle(ClaudeMonitorState& s, const ClaudeMonitorEnv& env, MonitorMemory& memory) {
  const core::ClaudeMonitorConfig& config = s.config;
  // 1.
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(s.stop.mutex);
    if (s.stop.stopped) return Flow::stop;
    generation = s.generation.load();
  }
  ClaudeFuseRecord record;
  {
    std::lock_guard lock(s.report_mutex);
    if (s.report) record = load_fuse_record(s);
  }

  // 2. Trip before sampling when the exit is not verified.
  if (!verified(exit_status(s))) {
    std::lock_guard control(s.control);
    if (stopped(s)) return Flow::stop;
    bool held = select_reject(s);
    update_fuse_record(record, held ? kFuseTripped : kFuseUnconfirmed, sys::monotonic_seconds(), wall_seconds_now());
  }

  // 3. Sampling, with no lock of the state held.
  ProcessTcpSample sample = env.sample();
  bool os_ok = sample.status == ProcessTcpSample::Status::complete;
  json::Value tun_up;
  if (config.device) {
    if (auto names = env.adapters_up()) {
      tun_up = std::find(names->begin(), names->end(), *config.device) != names->end();
    }
  }
  std::optional<GuardEvaluation> evaluation;
  if (auto reading = core::fetch_core_connections(config.endpoint, 0)) {
    auto evaluated = evaluate_guard_connections(s, sample.connections, memory.previous, *reading->reply);
    if (evaluated) evaluation = std::move(*evaluated);
  }
  bool core_ok = evaluation.has_value();
  if (core_ok) memory.previous = evaluation->unaccounted;
  else memory.previous.clear();
  auto counter = [&](std::string_view key) {
    return core_ok ? json_int_or_zero(evaluation->counters.get(key)) : 0;
  };

  // 4. Reasons, in this order.
  std::vector<std::string> reasons;
  if (auto status = exit_status(s); !verified(status)) reasons.push_back(status ? *status : std::string(kExitAwaiting));
  if (counter("wrong") > 0) reasons.emplace_back("连接走错链路");
  if (counter("bypass") > 0) reasons.emplace_back("检测到内核外旁路");
  if (tun_up.is_bool() && !tun_up.as_bool()) reasons.emplace_back("接管网卡已停用");
  if (!core_ok) reasons.emplace_back("内核采样失败");
  if (!os_ok) reasons.emplace_back("进程采样不完整");

  // 5. Decision.
  std::string fuse;
  Outcome outcome = Outcome::released;
  {
    std::lock_guard control(s.control);
    {
      std::lock_guard lock(s.stop.mutex);
      if (s.stop.stopped) return Flow::stop;
      if (s.generation.load() != generation) return Flow::restart;
    }
    if (core_ok && evaluation->claude_on_wrong_chain && !s.wrong_chain_alarm.exchange(true) && config.exit_monitor) {
      core::request_exit_recheck(*config.exit_monitor, config.route);
    }
    std::string target = reasons.empty() ? config.outlet : std::string("REJECT");
    if (reasons.empty() && !verified(exit_status(s))) return Flow::restart;
    std::optional<std::string> failure;
    if (s.selected != target) {
      s.selected = std::nullopt;
      auto set = core::select_proxy(config.endpoint, kClaudeGuardGroup, target);
      if (set) s.selected = target;
      else failure = set.error().message;
    }
    if (!reasons.empty()) {
      if (!failure) {
        fuse = fmt::format("已熔断 · {}", join(reasons, "，"));
        outcome = Outcome::tripped;
      } else {
        fuse = fmt::format("熔断状态待核对 · {}", *failure);
        outcome = Outcome::unconfirmed;
      }
    } else if (verified(exit_status(s))) {
      if (!failure) {
        fuse = "已放行";
        s.wrong_chain_alarm.store(false);
      } else {
        fuse = fmt::format("熔断状态待核对 · {}", *failure);
        outcome = Outcome::unconfirmed;
      }
    } else {
      s.selected = std::nullopt;
      if (core::select_proxy(config.endpoint, kClaudeGuardGroup, "REJECT")) s.selected = "REJECT";
      return Flow::restart;
    }
  }
  double decided = sys::monotonic_seconds();
  double decided_wall = wall_seconds_now();

  // 6. Closing while tripped.
  std::uint64_t closed = 0;
  if (!reasons.empty() && core_ok) {
    std::shared_ptr<core::ServiceCoreSession> session = service_session(config.endpoint);
    for (const json::Value& id : evaluation->close) {
      std::lock_guard control(s.control);
      if (stopped(s)) return Flow::stop;
      std::string id_text = text::py_str(id);
      bool ok = false;
      if (session && evaluation->guard_ids.contains(id_text)) {
        ok = session->session_request("guard_close", json::Object{{"id", id_text}}).has_value();
      } else {
        ok = core::close_core_connection(config.endpoint, id_text).has_value();
      }
      if (ok) {
        ++closed;
      } else {
        fuse = "熔断状态待核对 · 部分已有连接未确认断开";
        outcome = Outcome::unconfirmed;
      }
    }
  }

  // 7.
  if (fuse != memory.logged || closed > 0) {
    std::string line = fmt::format("链路 {}：Claude {} · 已断开 {} 条连接", config.route, fuse, closed);
    if (fuse == "已放行") log::info(kClaudeMonitorLog, line);
    else log::warning(kClaudeMonitorLog, line);
    memory.logged = fuse;
  }

  // 8. Publishing.
  json::Object report;
  if (core_ok) report = evaluation->counters.as_object();
  report.push_back("route", config.route);
  report.push_back("checked_at", wall_seconds_now());
  report.push_back("core_ok", core_ok);
  report.push_back("os_ok", os_ok);
  report.push_back("tun_up", tun_up);
  report.push_back("fuse", fuse);
  std::uint8_t kind = outcome == Outcome::unconfirmed ? kFuseUnconfirmed : !reasons.empty() ? kFuseTripped : kFuseClear;
  update_fuse_record(record, kind, decided, decided_wall);
  {
    std::lock_guard lock(s.report_mutex);
    if (s.generation.load() != generation) return Flow::restart;
    s.report = json::Value(std::move(report));
    s.report_at = sys::monotonic_seconds();
    store_fuse_record(s, record);
  }

  // 9. Connection alarms.
  std::vector<std::string> alarms;
  if (counter("wrong") > 0) alarms.emplace_back("Claude 连接走错链路");
  if (counter("bypass") > 0) alarms.emplace_back("Claude TCP 旁路");
  if (tun_up.is_bool() && !tun_up.as_bool()) alarms.emplace_back("应用接管网卡已停用");
  if (!core_ok) alarms.emplace_back("无法核对内核连接");
  if (!os_ok) alarms.emplace_back("无法完整核对进程 TCP");
  if (alarms != memory.alarms) {
    if (!alarms.empty()) {
      log::warning(kClaudeMonitorLog, fmt::format("链路 {}：{}", config.route, join(alarms, "；")));
    } else {
      log::info(kClaudeMonitorLog, fmt::format("链路 {}：本轮未再观察到先前的 Claude 连接告警", config.route));
    }
    memory.alarms = std::move(alarms);
  }
  return Flow::next;
}

}  // namespace

ClaudeMonitorEnv default_claude_monitor_env() {
  ClaudeMonitorEnv env;
  env.adapters_up = []() -> std::expected<std::vector<std::string>, std::string> {
    auto adapters = platform::list_adapters();
    if (!adapters) return std::unexpected(adapters.error().message);
    std::vector<std::string> names;
    for (const auto& adapter : *adapters) names.push_back(adapter.friendly_name);
    return names;
  };
  return env;
}

std::expected<GuardEvaluation, std::string> evaluate_guard_connections(const ClaudeMonitorState& state,
                                                                       const ProcessTcpSet& os,
                                                                       const ProcessTcpSet& previous,
                                                                       const json::Value& reply) {
  const core::ClaudeMonitorConfig& config = state.config;
  GuardEvaluation out;
  // 1, 2.
  json::Array list;
  if (const json::Value* connections = member(reply, "connections"); connections != nullptr && connections->is_array()) {
    list = connections->as_array();
  }
  std::shared_ptr<core::ServiceCoreSession> session = service_session(config.endpoint);
  if (session && session->system_guard()) {
    auto rows = session->session_request("guard_connections", json::Object{});
    if (!rows) return std::unexpected(rows.error().message);
    if (!rows->is_array()) return std::unexpected(std::string("guard_connections is not a list"));
    for (const json::Value& row : rows->as_array()) {
      if (!row.is_object()) return std::unexpected(std::string("guard row is not a dict"));
      if (json::truthy(row.get("id"))) out.guard_ids.insert(text::py_str(*row.get("id")));
      list.push_back(row);
    }
  }
  auto chains_of = [](const json::Value& c) {
    const json::Value* chains = member(c, "chains");
    return chains != nullptr && chains->is_array() ? chains->as_array() : json::Array{};
  };
  // 3.
  for (const json::Value& c : list) {
    const json::Value* chains = member(c, "chains");
    if (chains == nullptr || !chains->is_array()) continue;
    if (is_wrong_chain(c, chains->as_array(), config.outlet, config.other_listeners) &&
        is_claude_connection(config.domains, c)) {
      out.claude_on_wrong_chain = true;
      break;
    }
  }
  // 4.
  std::map<IndexKey, std::vector<const ProcessTcpConnection*>> index;
  for (const ProcessTcpConnection& o : os) index[key_of(o.local_address, o.local_port)].push_back(&o);
  std::unordered_set<const ProcessTcpConnection*> seen;
  std::int64_t matched = 0, wrong = 0, rejected = 0, unknown = 0;
  static const json::Value empty = json::Object{};
  // 5.
  for (const json::Value& c : list) {
    const json::Value* metadata = member(c, "metadata");
    const json::Value& m = json::truthy(metadata) ? *metadata : empty;
    std::vector<const ProcessTcpConnection*> matches = matching_os(index, m, config);
    json::Array chains = chains_of(c);
    bool claude = is_claude_connection(config.domains, c);
    if (matches.empty()) {
      auto truthy_text = [&](std::string_view key) {
        const json::Value* v = member(m, key);
        return json::truthy(v) ? text::py_str(*v) : std::string();
      };
      if (!has_text(chains, kClaudeGuardGroup) && !claude &&
          !is_claude_process_name(truthy_text("process"), truthy_text("processPath"))) {
        continue;
      }
    }
    seen.insert(matches.begin(), matches.end());
    const json::Value* inbound_value = member(m, "inboundName");
    std::string inbound = strip_guard_prefix(json::truthy(inbound_value) ? text::py_str(*inbound_value) : std::string());
    if (!claude && config.other_listeners.contains(inbound)) {
      bool skip = chains.empty() || std::any_of(chains.begin(), chains.end(), [&](const json::Value& e) {
                    return e.is_string() && (e.as_string().starts_with(inbound + "-") || e.as_string().starts_with("REJECT"));
                  });
      if (skip) continue;
    }
    if (has_text(chains, "REJECT") || has_text(chains, "REJECT-DROP")) {
      ++rejected;
      continue;
    }
    if (const json::Value* id = member(c, "id"); json::truthy(id)) out.close.push_back(*id);
    if (!chains.empty()) {
      if (claude && is_wrong_chain(c, chains, config.outlet, config.other_listeners)) ++wrong;
      else if (has_text(chains, config.outlet)) ++matched;
      else ++wrong;
    } else {
      ++unknown;
    }
  }
  // 6, 7.
  for (const ProcessTcpConnection& o : os) {
    if (seen.contains(&o) || !o.remote_address || !is_public_ip(*o.remote_address) || is_multicast_ip(*o.remote_address)) {
      continue;
    }
    out.unaccounted.insert(o);
  }
  std::int64_t bypass = 0;
  for (const ProcessTcpConnection& o : out.unaccounted) bypass += previous.contains(o) ? 1 : 0;
  std::int64_t pending = static_cast<std::int64_t>(out.unaccounted.size()) - bypass;
  // 8.
  out.counters = json::Object{{"matched", matched}, {"wrong", wrong},   {"rejected", rejected},
                              {"unknown", unknown}, {"bypass", bypass}, {"pending", pending}};
  return out;
}

void run_claude_monitor(std::shared_ptr<ClaudeMonitorState> state, const ClaudeMonitorEnv& env) {
  MonitorMemory memory;
  for (;;) {
    Flow flow = cycle(*state, env, memory);
    if (flow == Flow::stop) return;
    if (flow == Flow::restart) continue;
    wait_for_wake(*state->alarm, 5.0);
  }
}

core::RouteRuntimeLoops claude_monitor_loops() {
  core::RouteRuntimeLoops loops;
  loops.claude_monitor = [](std::shared_ptr<ClaudeMonitorState> state) {
    run_claude_monitor(std::move(state), default_claude_monitor_env());
  };
  loops.claude_reject = [](std::shared_ptr<ClaudeMonitorState> state, core::MonotonicTime started) {
    run_claude_reject_guard(std::move(state), started);
  };
  loops.route_fuse = [](std::shared_ptr<core::RouteFuseState> state) { run_route_fuse(std::move(state)); };
  return loops;
}

}  // namespace tarvel::checks
