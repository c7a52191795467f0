/*
 * Turns one reply listing the core's connections into a JSON report and merges it into a
 * TrafficState guarded by its mutex. A cycle copies its inputs under the lock, fetches and builds
 * with the lock released, then locks again to commit, so the commit first compares the endpoint,
 * route generation and routes with the copies the cycle started from. Totals and counts come from
 * one reply alone, while rates, history and the last rejection also need what earlier commits left
 * in the state. The loop at the end repeats this until a cycle returns false.
 */
#include "desktop/checks/traffic_sampler.h"

#include <chrono>
#include <cmath>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "common/log/log.h"
#include "common/text/py_str.h"
#include "desktop/core/classification.h"

namespace tarvel::checks {
namespace {

constexpr std::string_view kLogTarget = "tarvel_lib::traffic";
constexpr double kDemandSeconds = 5.0;
constexpr double kConnectionsMaxAge = 0.25;
constexpr double kHistorySeconds = 60.0;
constexpr double kRejectionSeconds = 60.0;
constexpr double kRateLogSeconds = 300.0;
constexpr std::size_t kHostsPerService = 4;
constexpr const char* kKindNames[kClientKinds] = {"web", "cli", "desktop", "other"};

// JSON has no notation for NaN or infinity, so such a value becomes null.
json::Value finite_or_null(double v) { return std::isfinite(v) ? json::Value(v) : json::Value(); }

std::optional<double> nonnegative_number(const json::Value* v) {
  if (v == nullptr || !v->is_number()) return std::nullopt;
  double d = v->is_double() ? v->as_double() : v->is_u64() ? static_cast<double>(v->as_u64())
                                                            : static_cast<double>(v->as_i64());
  // The negated comparison also refuses NaN, for which every ordered comparison is false.
  if (!(d >= 0)) return std::nullopt;
  return d;
}

std::optional<double> number_of(const json::Value* v) {
  if (v == nullptr || !v->is_number()) return std::nullopt;
  if (v->is_double()) return v->as_double();
  return v->is_u64() ? static_cast<double>(v->as_u64()) : static_cast<double>(v->as_i64());
}

// Adds one in the numeric form the member already has. A missing key starts at 1, and a value that
// is not a number is replaced by 1.
void count_key(json::Object& object, std::string_view key) {
  json::Value* found = object.find(key);
  if (found == nullptr) {
    object.push_back(std::string(key), json::Value(1));
  } else if (found->is_u64()) {
    *found = json::Value::u64(found->as_u64() + 1);
  } else if (found->is_i64()) {
    *found = json::Value::i64(found->as_i64() + 1);
  } else if (found->is_double()) {
    *found = json::Value(found->as_double() + 1);
  } else {
    *found = json::Value(1);
  }
}

// Touches only the bytes A to Z, so UTF-8 text in paths passes through unchanged whatever the
// locale.
std::string ascii_lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

bool ends_with(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// An emptied sum stays empty: later counters cannot bring it back, so a sum that is present covers
// each connection added to it and not just some of them.
void add_counter(std::optional<std::uint64_t>& sum, const json::Value* value) {
  if (!sum) return;
  std::optional<std::uint64_t> add = byte_counter(value);
  // Compares with the room left before adding, because unsigned addition wraps silently. With the
  // sum at UINT64_MAX - 5, adding 5 passes and adding 6 empties the sum.
  if (!add || *sum > UINT64_MAX - *add) {
    sum.reset();
    return;
  }
  *sum += *add;
}

// The client kind of a Claude connection by its label and, for the desktop application,
// by where the program lives: web 0, cli 1, desktop 2, other 3.
std::size_t client_kind(std::string_view label, std::string_view path) {
  // Labels are compared byte for byte with the kind text from classify_client_process; a label
  // that matches none of them puts the connection in "other".
  if (label == "网页") return 0;
  if (label == "CLI") return 1;
  if (label == "桌面端") {
    // The Linux build of the desktop application has no ".exe".
    bool program = ends_with(path, "/claude.exe") || ends_with(path, "/claude");
    // The caller passes the path in lower case with forward slashes, which these patterns rely on.
    // Program name and folder must both match: d:/tools/claude/other.exe has the folder but not
    // the name, so it ends as 3.
    bool known_folder = contains(path, "/anthropicclaude/") || contains(path, "/claude/") ||
                        contains(path, "/claude-3p/") || (contains(path, "/windowsapps/") && contains(path, "claude_"));
    if (program && known_folder) return 2;
  }
  return 3;
}

// A prefix test, so REJECT-DROP counts like plain REJECT. One matching hop anywhere in the chain
// is enough, and hops that are not strings are passed over.
bool reject_chain(const json::Array& chains) {
  for (const json::Value& hop : chains) {
    if (const std::string* text = hop.if_string(); text != nullptr && text->size() >= 6 && text->starts_with("REJECT")) {
      return true;
    }
  }
  return false;
}

bool direct_chain(const json::Array& chains) {
  for (const json::Value& hop : chains) {
    if (const std::string* text = hop.if_string(); text != nullptr && *text == "DIRECT") return true;
  }
  return false;
}

// A missing member and one of another type both read as the empty string, so callers need one test
// for both.
std::string text_member(const json::Value& object, std::string_view key) {
  const json::Value* v = object.get(key);
  return v != nullptr && v->is_string() ? v->as_string() : std::string();
}

// Sorts one connection into the rejections, a bucket or neither. The order of the early returns
// matters: inner connections and own or installer processes leave before the rejection test, so
// they do not raise the rejected count either.
void claude_connection(TrafficCycle& cycle, const json::Value& connection, const json::Value& metadata,
                       const json::Array& chains, const json::Value& outcome, std::string_view label) {
  std::string path = text_member(metadata, "processPath");
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  path = ascii_lower(std::move(path));
  std::string process = text_member(metadata, "process");
  // Without a process name the last path component stands in: c:/apps/claude.exe gives claude.exe,
  // and a path without a slash is taken whole.
  if (process.empty()) {
    std::size_t slash = path.rfind('/');
    process = slash == std::string::npos ? path : path.substr(slash + 1);
  }
  process = ascii_lower(std::move(process));
  if (ascii_lower(text_member(metadata, "type")) == "inner") return;
  if (is_own_or_installer_process(process)) return;
  std::string outcome_kind = text_member(outcome, "kind");
  if (reject_chain(chains) || outcome_kind == "reject") {
    ++cycle.rejected;
    return;
  }
  std::size_t kind = client_kind(label, path);
  // A connection without a usable id is not recorded; it marks its kind as partial but is still
  // counted below. With a usable id, a false result from record_connection keeps the connection
  // out of the bucket altogether.
  if (has_usable_id(connection)) {
    if (!record_connection(cycle.records, cycle.partial, connection, kind)) return;
  } else {
    cycle.partial[kind] = true;
  }
  ClientBucket& bucket = cycle.buckets[kind];
  add_counter(bucket.upload, connection.get("upload"));
  add_counter(bucket.download, connection.get("download"));
  ++bucket.active;
  // Each counted connection raises exactly one of direct, routes and unknown, so together they add
  // up to active. A route outcome without a usable name goes to unknown.
  const json::Value* name = outcome.get("name");
  if (direct_chain(chains) || outcome_kind == "direct") {
    ++bucket.direct;
  } else if (outcome_kind == "route" && name != nullptr && name->is_string() && !name->as_string().empty()) {
    ++bucket.routes[name->as_string()];
  } else {
    ++bucket.unknown;
  }
}

// A rate that is not valid is left out as a key, whereas an unusable byte sum stays as a null
// member. Readers must handle both forms.
json::Value bucket_value(const ClientBucket& bucket, const ClientRates& rates) {
  json::Object routes;
  for (const auto& [name, count] : bucket.routes) routes.push_back(name, json::Value::u64(count));
  // An idle bucket holds sums of 0 but shows null, which tells "no connections" from connections
  // that moved nothing.
  auto sum = [&](const std::optional<std::uint64_t>& v) {
    return bucket.active > 0 && v ? json::Value::u64(*v) : json::Value();
  };
  json::Object out{{"active", json::Value::u64(bucket.active)},
                   {"routes", json::Value(std::move(routes))},
                   {"direct", json::Value::u64(bucket.direct)},
                   {"unknown", json::Value::u64(bucket.unknown)},
                   {"upload", sum(bucket.upload)},
                   {"download", sum(bucket.download)}};
  if (rates.upload_valid) out.push_back("upload_rate", finite_or_null(rates.upload));
  if (rates.download_valid) out.push_back("download_rate", finite_or_null(rates.download));
  if (rates.partial) out.push_back("partial", json::Value(true));
  return json::Value(std::move(out));
}

void note_rate_log(RateLogWindow& window, const json::Value& entry, double u, const RateCounters& counters) {
  if (!window.open) {
    // Closing a window only drops its flag, so the old counts have to be cleared here before the
    // new window starts counting.
    window = RateLogWindow{};
    window.open = true;
    window.opened = u;
  }
  ++window.samples;
  window.counters.before_previous += counters.before_previous;
  window.counters.kind_changed += counters.kind_changed;
  window.counters.rebuilt += counters.rebuilt;
  window.counters.regressed += counters.regressed;
  bool incomplete = false;
  if (const json::Array* cells = entry.if_array()) {
    // Cell 0 is the time, so the client kinds begin at index 1. The flag makes a sample count once
    // as incomplete, however many of its cells are null or have three elements.
    for (std::size_t i = 1; i < cells->size(); ++i) {
      const json::Value& cell = (*cells)[i];
      if (cell.is_null() || (cell.is_array() && cell.as_array().size() == 3)) incomplete = true;
    }
  }
  if (incomplete) ++window.incomplete;
  // A clock that went back gives a negative length, which keeps the window open. The first sample
  // at 300 seconds or more closes it, and the following sample opens the next one.
  double length = u - window.opened;
  if (!(length >= kRateLogSeconds)) return;
  const RateCounters& c = window.counters;
  if ((c.before_previous > 0 || c.kind_changed > 0 || c.rebuilt > 0 || c.regressed > 0 || window.incomplete > 0) &&
      log::enabled(log::Level::Info)) {
    log::info(kLogTarget,
              fmt::format("Claude 分端速率：最近 {:.1f} 秒 {} 个采样中 {} 个有客户端未能完整计量；无法计量的连接：上一张表之前建立 {} "
                          "次，客户端归属变化 {} 次，同一标识重建 {} 次，字节计数缺失或回退 {} 次",
                          length, window.samples, window.incomplete, c.before_previous, c.kind_changed, c.rebuilt,
                          c.regressed));
  }
  window.open = false;
}

// The totals are read before the report is moved away, since both pointers lead into it. They
// become the baseline from which the next cycle takes its rates.
void store_report(TrafficState& state, json::Value report, double u) {
  const json::Value* up = report.get("upload_total");
  const json::Value* down = report.get("download_total");
  state.previous_totals = PreviousTotals{u, number_of(up).value_or(0), number_of(down).value_or(0)};
  state.last_report = std::move(report);
}

// Under the state's lock: stores what one cycle found.
void commit_cycle(TrafficState& state, const settings::ControllerEndpoint& endpoint,
                  const std::shared_ptr<const json::Array>& routes, std::uint64_t revision,
                  std::optional<TrafficCycle> cycle, double u, double request_wall) {
  // The endpoint was changed or cleared during the fetch, so the reply belongs to the former one
  // and must leave the state untouched.
  if (state.endpoint != endpoint) return;
  // A failed reading drops the baselines so that the next rates do not span the gap. History, last
  // rejection and log window are kept.
  if (!cycle) {
    state.previous_sample.reset();
    state.last_report.reset();
    state.previous_totals.reset();
    return;
  }
  json::Object& report = cycle->report.as_object();
  // The connections were classified with the routes copied before the fetch. If those changed, the
  // totals still hold but the Claude part does not, so it becomes null, and the previous sample
  // and history stay as they are.
  if (state.route_generation != revision || *state.routes != *routes) {
    report.set("claude", json::Value());
    store_report(state, std::move(cycle->report), u);
    return;
  }
  json::Value* claude = report.find("claude");
  if (claude == nullptr || !claude->is_object()) {
    store_report(state, std::move(cycle->report), u);
    return;
  }
  double t = number_of(claude->get("observed_at")).value_or(0);
  std::array<std::uint64_t, kClientKinds> active{};
  for (std::size_t k = 0; k < kClientKinds; ++k) active[k] = cycle->buckets[k].active;
  // The old sample is the baseline for these rates, so they must be computed before the next
  // statement overwrites it and moves the records away.
  RateResult rates = compute_client_rates(cycle->records, cycle->partial, active, state.previous_sample, u, t);
  state.previous_sample = ConnectionSample{u, t, request_wall, std::move(cycle->records)};
  json::Value entry = client_history_entry(t, rates.rates);
  // Reads the entry, so it has to run before the entry is moved into the history.
  note_rate_log(state.rate_log, entry, u, rates.counters);

  add_history_entry(state.history, std::move(entry));

  // This refers into the cycle's own report, so the members set below are part of what
  // store_report finally keeps.
  json::Object& part = claude->as_object();
  part.set("history", json::Value(json::Array(state.history.begin(), state.history.end())));
  json::Object clients;
  for (std::size_t k = 0; k < kClientKinds; ++k) clients.push_back(kKindNames[k], bucket_value(cycle->buckets[k], rates.rates[k]));
  clients.push_back("rejected", json::Value::u64(cycle->rejected));
  part.set("clients", json::Value(std::move(clients)));
  if (cycle->rejected > 0) state.last_rejection = LastRejection{t, cycle->rejected};
  // A sample without rejections leaves the older one in place. It is shown from age 0 up to, but
  // not including, 60 seconds; a negative age, after the wall clock went back, hides it.
  if (state.last_rejection) {
    double age = t - state.last_rejection->at;
    if (age >= 0 && age < kRejectionSeconds) {
      part.set("last_rejection", json::Value(json::Object{{"at", finite_or_null(state.last_rejection->at)},
                                                          {"count", json::Value::u64(state.last_rejection->count)}}));
    }
  }
  store_report(state, std::move(cycle->report), u);
}

double seconds_between(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

}  // namespace

double wall_clock_seconds() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  return static_cast<double>(ms.count()) / 1000.0;
}

// Each entry must be a non-empty array with its time first; a new time that is not a number is
// taken as 0.
void add_history_entry(std::deque<json::Value>& history, json::Value entry) {
  std::optional<double> t = number_of(&entry.as_array()[0]);
  double now = t.value_or(0);
  if (!history.empty()) {
    std::optional<double> newest = number_of(&history.back().as_array()[0]);
    if (newest && *newest > now) {
      history.clear();
    } else if (newest && *newest == now) {
      history.pop_back();
    }
  }
  // Times rise from front to back, so dropping can stop at the first entry that is young enough.
  // With now at 71.5, an entry at 10 goes and one at 40 stays; an age of exactly 60 also stays.
  while (!history.empty()) {
    std::optional<double> oldest = number_of(&history.front().as_array()[0]);
    if (!oldest || !(now - *oldest > kHistorySeconds)) break;
    history.pop_front();
  }
  history.push_back(std::move(entry));
}

// The totals go too, so the first report of a new core has no rates instead of ones measured
// against the old core's counters.
void TrafficState::reset_samples() {
  previous_totals.reset();
  last_report.reset();
  last_rejection.reset();
  previous_sample.reset();
  history.clear();
}

// The previous totals are kept, so the overall rates continue without a gap, and the stored report
// keeps its other members.
void TrafficState::reset_claude() {
  previous_sample.reset();
  last_rejection.reset();
  history.clear();
  if (last_report && last_report->is_object()) last_report->as_object().erase("claude");
}

bool is_own_or_installer_process(std::string_view name) {
  static constexpr std::string_view kNames[] = {"tarvel.exe", "mihomo.exe", "claudesetup.exe", "claude setup.exe",
                                                "tarveltunservice.exe",
                                                // the same programs as Linux names them
                                                "tarvel", "mihomo", "claudesetup", "claude setup",
                                                "tarveltunservice"};
  for (std::string_view own : kNames) {
    if (name == own) return true;
  }
  // Unlike the exact names above, this is a prefix test, which covers tarvel-probe with and
  // without an extension.
  return name.size() >= 12 && name.starts_with("tarvel-probe");
}

// Works from its arguments alone. Rates and memory are entered as null and filled in by the cycle,
// which has the previous totals and the probe.
std::optional<TrafficCycle> build_traffic_report(const json::Value& reply, const json::Array& routes, double u,
                                                 double observed) {
  if (!reply.is_object()) return std::nullopt;
  const json::Value* up = reply.get("uploadTotal");
  const json::Value* down = reply.get("downloadTotal");
  if (!nonnegative_number(up) || !nonnegative_number(down)) return std::nullopt;

  TrafficCycle cycle;
  json::Value by_entry;
  json::Value by_route;
  json::Value ai_services;
  static const json::Array kNoConnections;
  const json::Value* listed = reply.get("connections");
  // Null in the reply means an empty list and gives counts of 0. A missing list, or one of another
  // type, leaves this pointer null, so the count members and "claude" become null: unknown, not
  // zero.
  const json::Array* connections = nullptr;
  if (listed != nullptr && listed->is_null()) {
    connections = &kNoConnections;
  } else if (listed != nullptr && listed->is_array()) {
    connections = &listed->as_array();
  }
  if (connections != nullptr) {
    cycle.claude = true;
    json::Object entries{{"smart", json::Value(0)}, {"port", json::Value(0)}, {"tun", json::Value(0)}, {"other", json::Value(0)}};
    json::Object route_counts;
    // Starting each route at 0 makes idle routes visible. The outcome's name below goes through
    // the same text function, so a nameless route is seeded and counted under one key.
    for (const json::Value& route : routes) {
      std::string name = text::py_str_optional(route.is_object() ? route.get("name") : nullptr);
      if (!route_counts.contains(name)) route_counts.push_back(name, json::Value(0));
    }
    json::Object services;
    static const json::Value kEmptyObject = json::Value(json::Object{});
    // Missing or mistyped metadata and chains are replaced by empty values, so an odd element is
    // still counted by entry and not skipped.
    for (const json::Value& connection : *connections) {
      const json::Value* meta = connection.is_object() ? connection.get("metadata") : nullptr;
      const json::Value& metadata = meta != nullptr && meta->is_object() ? *meta : kEmptyObject;
      const json::Value* chain_value = connection.is_object() ? connection.get("chains") : nullptr;
      const json::Array& chains = chain_value != nullptr && chain_value->is_array() ? chain_value->as_array() : kNoConnections;

      json::Value inbound = core::inbound_kind(metadata, routes);
      const json::Value* kind = inbound.get("kind");
      count_key(entries, kind != nullptr && kind->is_string() ? std::string_view(kind->as_string()) : "other");

      json::Value outcome = core::connection_outcome(chains, routes);
      core::ClientMatch match = core::classify_client_process(metadata);
      if (match.client && (*match.client == "claude" || *match.client == "claude-code")) {
        claude_connection(cycle, connection, metadata, chains, outcome, match.kind);
      }
      if (text_member(outcome, "kind") == "route") {
        std::string name = text::py_str_optional(outcome.get("name"));
        count_key(route_counts, name);
        if (match.client) {
          json::Value* on_route = services.find(name);
          if (on_route == nullptr) on_route = &services.push_back(name, json::Value(json::Object{}));
          json::Value* service = on_route->as_object().find(*match.client);
          if (service == nullptr) {
            service = &on_route->as_object().push_back(
                *match.client, json::Value(json::Object{{"count", json::Value(0)}, {"hosts", json::Value(json::Array{})}}));
          }
          count_key(service->as_object(), "count");
          json::Array& hosts = service->as_object().find("hosts")->as_array();
          json::Value host(match.host);
          // Only the first four distinct hosts are listed, in the order of the connections; the
          // service's count keeps rising beyond that.
          bool known = false;
          for (const json::Value& h : hosts) known = known || h == host;
          if (!known && hosts.size() < kHostsPerService) hosts.push_back(std::move(host));
        }
      }
    }
    by_entry = json::Value(std::move(entries));
    by_route = json::Value(std::move(route_counts));
    ai_services = json::Value(std::move(services));
  }

  json::Object report{{"upload_rate", json::Value()},
                      {"download_rate", json::Value()},
                      {"upload_total", *up},
                      {"download_total", *down},
                      {"sample_time", finite_or_null(u)},
                      {"connections_by_entry", std::move(by_entry)},
                      {"connections_by_route", std::move(by_route)},
                      {"memory_bytes", json::Value()},
                      {"ai_services_by_route", std::move(ai_services)},
                      {"claude", cycle.claude ? json::Value(json::Object{{"observed_at", finite_or_null(observed)}})
                                              : json::Value()}};
  cycle.report = json::Value(std::move(report));
  return cycle;
}

bool run_traffic_sampler_cycle(TrafficState& state, const Clock& clock, const ProcessProbe& process_probe,
                               const ConnectionsFetch& fetch, const Clock& wall_clock) {
  settings::ControllerEndpoint endpoint;
  std::shared_ptr<const json::Array> routes;
  std::uint64_t revision = 0;
  std::uint32_t pid = 0;
  {
    // The demand check and the clearing of `running` share one lock, so whoever starts a sampler
    // under this lock never sees the flag set after the decision to end.
    std::lock_guard lock(state.mutex);
    double now = clock();
    if (!state.endpoint || now - state.last_demand >= kDemandSeconds) {
      state.running = false;
      return false;
    }
    endpoint = *state.endpoint;
    routes = state.routes;
    revision = state.route_generation;
    pid = state.core_pid;
  }

  std::optional<TrafficCycle> cycle;
  double u = 0;
  double request_wall = 0;
  if (auto reading = fetch(endpoint); reading && reading->reply) {
    // Both clocks are set back by the time since the reply finished, so later delays do not
    // distort the rates. With the clock at 100 and a reply that finished 0.2 seconds ago, u is
    // 99.8.
    double clock_now = clock();
    auto steady_now = std::chrono::steady_clock::now();
    double wall_now = wall_clock();
    double since_reply = seconds_between(reading->finished, steady_now);
    u = clock_now - since_reply;
    double observed = wall_now - since_reply;
    request_wall = wall_now - seconds_between(reading->started, steady_now);
    cycle = build_traffic_report(*reading->reply, *routes, u, observed);
  }
  if (cycle) {
    std::optional<std::uint64_t> memory = process_probe ? process_probe(pid) : std::nullopt;
    json::Object& report = cycle->report.as_object();
    if (memory) report.set("memory_bytes", json::Value::u64(*memory));
    std::optional<PreviousTotals> previous;
    {
      // Read after the fetch, so a reset made meanwhile counts: without previous totals there are
      // no rates.
      std::lock_guard lock(state.mutex);
      previous = state.previous_totals;
    }
    double upload = number_of(report.find("upload_total")).value_or(0);
    double download = number_of(report.find("download_total")).value_or(0);
    // If either counter fell, both rates stay null. Requiring a later time also rules out a
    // division by zero. Upload going from 100 to 300 in one second gives 200.
    if (previous && u > previous->time && upload >= previous->upload && download >= previous->download) {
      report.set("upload_rate", finite_or_null((upload - previous->upload) / (u - previous->time)));
      report.set("download_rate", finite_or_null((download - previous->download) / (u - previous->time)));
    }
  }
  std::lock_guard lock(state.mutex);
  // An empty cycle is committed as well, because that is what clears the stored report after a
  // failure.
  commit_cycle(state, endpoint, routes, revision, std::move(cycle), u, request_wall);
  return true;
}

void run_traffic_sampler(std::shared_ptr<TrafficState> state, Clock clock, ProcessProbe process_probe) {
  ConnectionsFetch fetch = [](const settings::ControllerEndpoint& endpoint) {
    return core::fetch_core_connections(endpoint, kConnectionsMaxAge);
  };
  for (;;) {
    auto began = std::chrono::steady_clock::now();
    if (!run_traffic_sampler_cycle(*state, clock, process_probe, fetch, wall_clock_seconds)) return;
    // The second is measured from the start of the cycle: after 0.3 seconds of work it sleeps 0.7.
    // A cycle longer than a second is followed at once by the next, and missed ones are not made
    // up.
    auto next = began + std::chrono::seconds(1);
    if (std::chrono::steady_clock::now() < next) std::this_thread::sleep_until(next);
  }
}

}  // namespace tarvel::checks
