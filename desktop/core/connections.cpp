/*
 * Reads the core's connection list over its controller, keeps the last good reading for the whole
 * process and turns it into rows for the page. One lock lets a single list request run at a time,
 * the other guards the shared state for short moments; where both are held, the fetch lock is
 * taken first. Closing a connection drops the reading and notes the time, so a request already
 * under way cannot put an older list back. The DNS flush builds on the same parts: it switches the
 * member, closes what still runs through the old one, then clears the core's cache.
 */
#include "desktop/core/connections.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "common/json/reader.h"
#include "common/text/regex.h"
#include "common/text/unicode.h"
#include "desktop/core/classification.h"
#include "desktop/core/controller_client.h"
#include "desktop/core/engine.h"
#include "desktop/core/value_readers.h"
#include "desktop/settings/parse_port.h"

namespace tarvel::core {

namespace {

using Clock = std::chrono::steady_clock;

// The endpoint is kept beside the reading because a list read with another port or secret must not
// be served for this one.
struct Cached {
  ControllerEndpoint endpoint;
  ConnectionsReading reading;
};

// What the route runtime publishes for its Claude monitor: the endpoint it watches and the
// alarm to raise after a reading through it, held weakly so it lapses once that monitor is gone.
struct ClaudeGuardHandle {
  ControllerEndpoint endpoint;
  std::weak_ptr<sync::AlarmSignal> alarm;
};

// One per process and never destroyed: detached watcher threads use it until they end.
struct ConnectionsCache {
  // Held across the whole HTTP request, so callers who arrive together wait for one answer instead
  // of each asking the core.
  std::mutex fetch_mutex;
  // Guards the members below. It is not held during the request, so the last reading stays
  // available while the core is slow.
  std::mutex cache_mutex;
  std::optional<Cached> reading;
  std::optional<ClaudeGuardHandle> guard;
  // Time of the last invalidation. A reading whose request began before it goes to its caller but
  // is not stored.
  std::optional<Clock::time_point> invalidated;
};

ConnectionsCache& cache() {
  static ConnectionsCache* c = new ConnectionsCache();
  return *c;
}

// Age counts from the start of the request, since the list may be as old as that. With a max_age
// of 0 nothing is fresh, not even a reading begun this instant.
bool fresh(const Cached& cached, double max_age, Clock::time_point now) {
  return max_age > 0 && std::chrono::duration<double>(now - cached.reading.started).count() <= max_age;
}

// Cuts at either kind of slash, so a Windows path works on any platform: `C:\x\codex.exe` gives
// `codex.exe`.
std::string last_path_part(const std::string& text) {
  std::size_t at = text.find_last_of("/\\");
  return at == std::string::npos ? text : text.substr(at + 1);
}

// Lowers the name and strips every trailing `.exe`, so `Chrome.EXE.exe` becomes `chrome`. The
// whole name must then match; a name that merely contains a browser's name does not count.
bool browser_process(const json::Value& process) {
  if (!process.is_string()) return false;
  std::string name = text::ascii_lower(process.as_string());
  while (name.ends_with(".exe")) name.resize(name.size() - 4);
  static constexpr std::string_view kBrowsers[] = {
      "arc",      "brave",      "opera",      "chrome",        "msedge",        "safari",        "firefox",
      "vivaldi",  "chromium",   "sunbrowser", "bitbrowser",    "google chrome", "brave browser", "microsoft edge",
      "adspower global"};
  return std::find(std::begin(kBrowsers), std::end(kBrowsers), name) != std::end(kBrowsers);
}

std::string text_or_empty(const json::Value* v) { return v != nullptr && v->is_string() ? v->as_string() : ""; }

// An empty text is still a value, distinct from an absent or non-text member, which gives nullopt;
// the route filter relies on that difference. The view points into the payload, which must outlive
// it.
std::optional<std::string_view> text_member(const json::Value& payload, std::string_view key) {
  const json::Value* v = payload.is_object() ? payload.get(key) : nullptr;
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->as_string();
}

// Keep these members in step with the view that inspect_connections builds, since the page
// receives either one from the same action.
json::Value empty_view() {
  json::Object view;
  view.push_back("running", json::Value(false));
  view.push_back("total", json::Value(0));
  view.push_back("matched", json::Value(0));
  view.push_back("connections", json::Value(json::Array{}));
  view.push_back("upload_total", json::Value(0));
  view.push_back("download_total", json::Value(0));
  return json::Value(std::move(view));
}

}  // namespace

std::expected<ConnectionsReading, AppError> fetch_core_connections(const ControllerEndpoint& endpoint, double max_age) {
  ConnectionsCache& c = cache();
  // Taken before any waiting, because a request that begins after this moment is new enough even
  // for a max_age of 0.
  Clock::time_point asked = Clock::now();
  {
    std::lock_guard lock(c.cache_mutex);
    if (c.reading && c.reading->endpoint == endpoint && fresh(*c.reading, max_age, Clock::now())) return c.reading->reading;
  }
  std::lock_guard fetch(c.fetch_mutex);
  {
    std::lock_guard lock(c.cache_mutex);
    // Another caller may have fetched while this one waited for the lock. With max_age 0 and
    // `asked` at second 10, a request begun at 11 is shared, but one begun at 9 is not, even if it
    // finished at 12.
    if (c.reading && c.reading->endpoint == endpoint &&
        (c.reading->reading.started >= asked || fresh(*c.reading, max_age, Clock::now()))) {
      return c.reading->reading;
    }
  }
  // Taken before the request goes out, so the reading is judged by the oldest state it can show.
  Clock::time_point started = Clock::now();
  auto reply = core_controller_request(endpoint, "GET", "/connections", 2.0);
  std::optional<json::Value> body;
  if (reply && reply->status == 200) {
    auto parsed = json::parse_json_text(reply->body);
    if (parsed && parsed->is_object()) {
      const json::Value* list = parsed->get("connections");
      // A null list is accepted as well; the readers of the reply treat it as no connections.
      if (list != nullptr && (list->is_array() || list->is_null())) body = std::move(*parsed);
    }
  }
  std::lock_guard lock(c.cache_mutex);
  if (!body) {
    // A failed read drops the stored reading too, whichever endpoint it came from, so
    // cached_core_connections does not go on serving a list that the core no longer confirms.
    c.reading.reset();
    return std::unexpected(AppError::refused(std::string(kConnectionsUnreadable)));
  }
  ConnectionsReading reading{started, Clock::now(), std::make_shared<const json::Value>(std::move(*body))};
  // A request begun before the last invalidation may still list closed connections, so it is
  // neither stored nor announced to the guard.
  if (!c.invalidated || started >= *c.invalidated) {
    c.reading = Cached{endpoint, reading};
    if (c.guard && c.guard->endpoint == endpoint) {
      // The alarm is raised with cache_mutex held, and that mutex is not recursive, so nothing
      // that raise() runs on this thread may call back into the cache.
      if (auto signal = c.guard->alarm.lock()) signal->raise();
    }
  }
  return reading;
}

// The time matters as much as the reset: without it, a request in flight would refill the cache
// with the list from before.
void invalidate_connections_cache() {
  std::lock_guard lock(cache().cache_mutex);
  cache().reading.reset();
  cache().invalidated = Clock::now();
}

// There is no age check, so the caller must judge the reading by its `started` time.
std::optional<ConnectionsReading> cached_core_connections(const ControllerEndpoint& endpoint) {
  std::lock_guard lock(cache().cache_mutex);
  if (!cache().reading || !(cache().reading->endpoint == endpoint)) return std::nullopt;
  return cache().reading->reading;
}

// One handle is kept at a time, and a new one replaces the old. Without an endpoint the guard is
// removed and the signal is ignored.
void set_claude_guard_handle(std::optional<ControllerEndpoint> endpoint, std::weak_ptr<sync::AlarmSignal> signal) {
  std::lock_guard lock(cache().cache_mutex);
  if (endpoint) {
    cache().guard = ClaudeGuardHandle{std::move(*endpoint), std::move(signal)};
  } else {
    cache().guard.reset();
  }
}

std::expected<void, AppError> close_core_connection(const ControllerEndpoint& endpoint,
                                                    std::optional<std::string_view> id) {
  static const text::Regex id_pattern = text::Regex::must("^[0-9a-fA-F-]{8,64}$");
  std::string path = "/connections";
  if (id) {
    // The id goes into the request path unquoted, so only 8 to 64 hex digits and dashes pass.
    // `0123abcz` is refused before any request is made.
    if (!id_pattern.full_match(*id)) return std::unexpected(AppError::refused("连接标识无效。"));
    path.push_back('/');
    path.append(*id);
  }
  auto reply = core_controller_request(endpoint, "DELETE", path, 2.0);
  if (!reply) {
    using settings::ErrorCode;
    auto code = reply.error().code;
    // Transport failures share one message for the page; other errors, such as a malformed service
    // answer, pass through unchanged.
    if (code == ErrorCode::io_error || code == ErrorCode::timeout || code == ErrorCode::not_found ||
        code == ErrorCode::permission_denied) {
      return std::unexpected(AppError::refused("无法断开连接，内核未响应。"));
    }
    return std::unexpected(reply.error());
  }
  // Comes before the status check because even a 404 suggests that the stored list is out of date.
  // Without a reply the cache is left alone.
  invalidate_connections_cache();
  if (reply->status != 200 && reply->status != 204) return std::unexpected(AppError::refused("连接已结束或无法断开。"));
  return {};
}

// Each entry becomes a row unless the route or service filter drops it first; the query is then
// matched against the finished row. `total` counts the rows that pass route and service, `matched`
// those that also pass the query, and neither is limited by the cut to 500 rows.
json::Value inspect_connections(const json::Value& reply, const json::Value& settings,
                                std::optional<std::string_view> route, std::optional<std::string_view> service,
                                std::optional<std::string_view> query) {
  std::string needle;
  // A query of blanks trims to nothing and then filters nothing.
  if (query) needle = text::to_lower(text::trim_space(*query));
  // An empty service means no filter, unlike an empty route, which selects the route whose name is
  // empty.
  bool service_filter = service && !service->empty();
  static const json::Array none;
  static const json::Value empty_object{json::Object{}};
  const json::Value* routes_value = settings.get("routes");
  const json::Array& routes = routes_value && routes_value->is_array() ? routes_value->as_array() : none;
  const json::Value* list = reply.get("connections");
  const json::Array& connections = list && list->is_array() ? list->as_array() : none;

  // Stays in use when the settings give no port, a zero or one that parse_port refuses, such as
  // `abc`.
  std::uint16_t smart_port = 7900;
  if (const json::Value* smart = settings.get("smart_routing")) {
    if (const json::Value* port = smart->get("port")) {
      if (auto parsed = settings::parse_port(*port); parsed && *parsed != 0) smart_port = *parsed;
    }
  }

  std::uint64_t total = 0;
  std::vector<std::pair<double, json::Value>> kept;
  for (const json::Value& raw : connections) {
    // An entry that is not an object is not skipped: unfiltered, it becomes a row with empty
    // fields and is counted like the others.
    const json::Value& connection = raw.is_object() ? raw : empty_object;
    const json::Value* meta_value = connection.get("metadata");
    const json::Value& metadata = meta_value && meta_value->is_object() ? *meta_value : empty_object;
    const json::Value* chains_value = connection.get("chains");
    const json::Array& chains = chains_value && chains_value->is_array() ? chains_value->as_array() : none;
    json::Value outcome = connection_outcome(chains, routes);
    if (route) {
      const json::Value* kind = outcome.get("kind");
      const json::Value* name = outcome.get("name");
      if (!(kind && *kind == json::Value("route") && name && name->is_string() && name->as_string() == *route)) continue;
    }
    json::Value host("");
    // The first truthy member wins, so an empty `host` falls through to the sniffed name and then
    // to the address.
    for (const char* key : {"host", "sniffHost", "destinationIP"}) {
      if (json::truthy(metadata.get(key))) {
        host = *metadata.get(key);
        break;
      }
    }
    // Filled only under a service filter. Without one, the client column holds the browser label
    // or nothing.
    std::string kind_label;
    if (service_filter) {
      ClientMatch match = classify_client_process(metadata);
      if (!match.client || client_services(*match.client) != *service) continue;
      if (!match.host.empty()) host = json::Value(match.host);
      kind_label = match.kind;
    }
    json::Value process("");
    if (json::truthy(metadata.get("process"))) {
      process = *metadata.get("process");
    } else if (json::truthy(metadata.get("processPath"))) {
      process = json::Value(last_path_part(py_str(*metadata.get("processPath"))));
    }
    std::string client = !kind_label.empty() ? kind_label : browser_process(process) ? "浏览器" : "";
    json::Value entry = inbound_kind(metadata, routes);
    if (*entry.get("kind") == json::Value("smart")) {
      entry.as_object().set("name", json::Value("智能分流 " + std::to_string(smart_port)));
    } else if (json::truthy(metadata.get("inboundName")) && py_str(*metadata.get("inboundName")).starts_with("guard-in-")) {
      // An inbound name that starts with `guard-in-` overrides what inbound_kind made of it,
      // unless that was a smart entry.
      entry = kind_name_record("tun", json::Value("系统熔断接管"));
    }
    auto start = parse_timestamp(connection.get("start"));
    // NaN would break the strict ordering that std::stable_sort needs, so a start that is not
    // finite counts as missing.
    bool start_ok = start && std::isfinite(*start);
    std::string rule = describe_rule(connection.get("rule"), connection.get("rulePayload"));

    json::Object row;
    row.push_back("id", json::Value(connection.get("id") ? py_str(*connection.get("id")) : std::string()));
    row.push_back("host", host);
    row.push_back("client", json::Value(client));
    row.push_back("port", json::Value(json::truthy(metadata.get("destinationPort")) ? py_str(*metadata.get("destinationPort")) : ""));
    row.push_back("network",
                  json::Value(json::truthy(metadata.get("network")) ? text::to_upper(py_str(*metadata.get("network"))) : ""));
    row.push_back("process", process);
    row.push_back("entry", entry);
    row.push_back("outcome", outcome);
    row.push_back("rule", json::Value(rule));
    // truthy_member turns a count of 0 into null.
    row.push_back("upload", truthy_member(connection, "upload"));
    row.push_back("download", truthy_member(connection, "download"));
    row.push_back("start", start_ok ? json::Value(*start) : json::Value());
    ++total;

    if (!needle.empty()) {
      auto truthy_text = [](const json::Value& v) { return v.truthy() ? py_str(v) : std::string(); };
      // The blanks keep the end of one field and the start of the next from running together into
      // a false match.
      std::string haystack = truthy_text(host) + " " + truthy_text(process) + " " + client + " " +
                             text_or_empty(outcome.get("name")) + " " + text_or_empty(entry.get("name")) + " " + rule;
      if (text::to_lower(haystack).find(needle) == std::string::npos) continue;
    }
    // A missing start sorts as 0.0, behind any time after 1970, while the row itself shows null.
    kept.emplace_back(start_ok ? *start : 0.0, json::Value(std::move(row)));
  }
  // Stable, so rows with equal starts, and those with none, keep the core's order.
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  json::Array rows;
  // The cut comes after the sort, so the newest 500 stay.
  for (std::size_t i = 0; i < kept.size() && i < 500; ++i) rows.push_back(std::move(kept[i].second));

  json::Object view;
  view.push_back("running", json::Value(true));
  view.push_back("total", json::Value(total));
  view.push_back("matched", json::Value(static_cast<std::uint64_t>(kept.size())));
  view.push_back("connections", json::Value(std::move(rows)));
  view.push_back("upload_total", truthy_member(reply, "uploadTotal"));
  view.push_back("download_total", truthy_member(reply, "downloadTotal"));
  return json::Value(std::move(view));
}

// A stopped core is a normal answer here, the empty view, while a running core whose list cannot
// be read is an error.
std::expected<json::Value, AppError> connections_action(CoreEngine& engine, const json::Value& payload,
                                                        const json::Value& settings) {
  auto endpoint = engine.controller_endpoint();
  if (!engine.core_running() || !endpoint) return empty_view();
  auto last = engine.last_start_request();
  // Inbounds and chains are named after the document that the core was started with; the current
  // settings may have been edited since.
  const json::Value& document = last && last->truthy() ? *last : settings;
  auto reading = fetch_core_connections(*endpoint, 1.0);
  if (!reading) return std::unexpected(reading.error());
  return inspect_connections(*reading->reply, document, text_member(payload, "route"), text_member(payload, "service"),
                             text_member(payload, "query"));
}

std::expected<json::Value, AppError> close_connections_action(CoreEngine& engine, const json::Value& payload) {
  auto endpoint = engine.controller_endpoint();
  // Unlike the list action, this one reports a stopped core as an error.
  if (!engine.core_running() || !endpoint) return std::unexpected(AppError::refused("链路未运行。"));
  if (auto closed = close_core_connection(*endpoint, text_member(payload, "id")); !closed) {
    return std::unexpected(closed.error());
  }
  return json::Value();
}

// Nothing is undone on failure: an error after the selection leaves the new member selected and
// the DNS cache as it was, unless the flush request itself was carried out.
std::expected<void, AppError> flush_core_dns(CoreEngine& engine, std::string_view member) {
  std::lock_guard lock(engine.engine_lock());
  auto endpoint = engine.controller_endpoint();
  if (!endpoint) return std::unexpected(AppError::internal("内核控制接口不存在。"));
  // Selecting comes first, so that connections opened from here on use the new member. After
  // closing first, they could reopen through the old one.
  if (auto selected = select_proxy(*endpoint, "tarvel-dns", member); !selected) return selected;
  // An age of 0 asks for a list begun after the selection; a stored one could miss connections
  // that were opened through the old member just before it.
  auto reading = fetch_core_connections(*endpoint, 0);
  if (!reading) return std::unexpected(reading.error());
  if (const json::Value* list = reading->reply->get("connections"); list && list->is_array()) {
    for (const json::Value& connection : list->as_array()) {
      const json::Value* chains = connection.get("chains");
      if (!connection.is_object() || chains == nullptr || !chains->is_array()) continue;
      const json::Array& names = chains->as_array();
      bool through_dns = std::find(names.begin(), names.end(), json::Value("tarvel-dns")) != names.end();
      bool through_member = std::find(names.begin(), names.end(), json::Value(member)) != names.end();
      // With member `y`, chains of `x` and `tarvel-dns` are closed, while `y` and `tarvel-dns`
      // already use the new member and stay.
      if (!through_dns || through_member) continue;
      std::string id = text::py_str_optional(connection.get("id"));
      if (auto closed = close_core_connection(*endpoint, id); !closed) return closed;
    }
  }
  // Comes last, so that answers cached while the old member was still in use are cleared too.
  auto flushed = core_controller_request(*endpoint, "POST", "/cache/dns/flush", 2.0);
  if (!flushed) return std::unexpected(flushed.error());
  if (flushed->status != 200 && flushed->status != 204) return std::unexpected(AppError::refused("内核未能刷新 DNS 缓存。"));
  return {};
}

}  // namespace tarvel::core
