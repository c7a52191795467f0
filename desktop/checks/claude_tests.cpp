/*
 * Answers three questions for the monitor and its companions: whether a route's exit may still be
 * trusted, whether a listed connection belongs to Claude, and whether its chain misses the route.
 * The connection tests read loosely typed JSON and treat a member of the wrong type as absent, so
 * an odd entry yields an answer and no error. Host checks compare lower-case names without
 * trailing dots, against domain lists that are built on first use and then stay fixed. The fuse
 * record is separate: the caller loads it, feeds it one observation and stores it again, all under
 * the report lock.
 */
#include "desktop/checks/claude_tests.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "common/text/unicode.h"
#include "desktop/settings/service_catalog.h"

namespace tarvel::checks {
namespace {

// Returns null when the connection or its metadata is no object. The pointer leads into the
// connection and lives no longer than it.
const json::Value* metadata_member(const json::Value& connection, std::string_view key) {
  const json::Value* metadata = connection.is_object() ? connection.get("metadata") : nullptr;
  if (metadata == nullptr || !metadata->is_object()) return nullptr;
  return metadata->get(key);
}

// Lowers the case and drops every trailing dot: "API.Anthropic.COM." becomes "api.anthropic.com".
std::string normal_host(std::string_view host) {
  std::string out = text::to_lower(host);
  while (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

bool any_rule_matches(const std::vector<RoutingRule>& rules, std::string_view host) {
  return std::any_of(rules.begin(), rules.end(), [&](const RoutingRule& rule) {
    return settings::domain_rule_matches(rule.first, rule.second, host);
  });
}

// A missing or non-string member reads as empty text, so the comparisons in is_claude_connection
// simply fail.
std::string text_of(const json::Value& connection, std::string_view key) {
  const json::Value* v = connection.is_object() ? connection.get(key) : nullptr;
  return v != nullptr && v->is_string() ? v->as_string() : std::string();
}

}  // namespace

// The status is copied under its own lock, which is released before the observations are locked,
// so the two locks are never held together here.
std::optional<std::string> route_exit_status(core::ExitMonitorState& state, const std::string& route) {
  std::string status;
  {
    std::lock_guard lock(state.statuses_mutex);
    auto found = state.statuses.find(route);
    if (found == state.statuses.end()) return std::nullopt;
    status = found->second;
  }
  // Only a verified status can go stale. Alarms pass through unchanged, however old they are.
  if (status != kExitVerified) return status;
  if (state.stop.is_stopped()) return std::string(kExitUnverifiable);
  std::lock_guard lock(state.observations_mutex);
  auto found = state.observations.find(route);
  // Verified without a recorded instant has no age to judge and is taken as it stands.
  if (found == state.observations.end()) return status;
  double age = std::chrono::duration<double>(state.clock->now() - found->second.at).count();
  // The limit itself still counts: 90 s is trusted, 90.5 s is not.
  if (age > kExitTrustSeconds) return std::string(kExitUnverifiable);
  return status;
}

// `clear` is the outlet the chain must contain, `foreign` the listeners of other routes. The order
// of the tests decides: a rejected connection is not wrong even when it came through a foreign
// listener, and a foreign listener makes it wrong even when the outlet is in the chain.
bool is_wrong_chain(const json::Value& connection, const json::Array& chains, std::string_view clear,
                    const std::set<std::string>& foreign) {
  // An empty chain says nothing about the path; the evaluation counts it as unknown instead.
  if (chains.empty()) return false;
  auto has = [&](std::string_view name) {
    return std::any_of(chains.begin(), chains.end(),
                       [&](const json::Value& c) { return c.is_string() && c.as_string() == name; });
  };
  if (has("REJECT-DROP") || has("REJECT")) return false;
  const json::Value* inbound_value = metadata_member(connection, "inboundName");
  std::string_view inbound;
  if (inbound_value != nullptr && inbound_value->is_string()) inbound = inbound_value->as_string();
  // Guard listeners carry the name of the listener they belong to, so "guard-in-tarvel-2" is
  // looked up as "tarvel-2".
  if (inbound.size() >= 9 && inbound.starts_with("guard-in-")) inbound.remove_prefix(9);
  if (!foreign.empty() && foreign.contains(std::string(inbound))) return true;
  // The outlet alone is not enough: ["DIRECT", "tarvel-1-out"] is still wrong.
  if (has(clear)) return has("DIRECT");
  return true;
}

const std::vector<RoutingRule>& claude_account_rules() {
  static const std::vector<RoutingRule> rules = [] {
    std::vector<RoutingRule> out;
    const json::Value* ai = settings::load_service_catalog().get("ai");
    // The result is static, so an unusable catalog leaves the list empty for the rest of the
    // process.
    if (ai == nullptr || !ai->is_array()) return out;
    for (const json::Value& entry : ai->as_array()) {
      const json::Value* id = entry.is_object() ? entry.get("id") : nullptr;
      if (id == nullptr || !id->is_string() || id->as_string() != "claude") continue;
      // Account and login domains cover their subdomains, exact ones only themselves. The order of
      // the keys is the order of the rules.
      for (auto [key, kind] : {std::pair{"account", "DOMAIN-SUFFIX"}, std::pair{"login", "DOMAIN-SUFFIX"},
                               std::pair{"exact", "DOMAIN"}}) {
        const json::Value* list = entry.get(key);
        if (list == nullptr || !list->is_array()) continue;
        for (const json::Value& domain : list->as_array()) {
          if (domain.is_string()) out.emplace_back(kind, text::to_lower(domain.as_string()));
        }
      }
    }
    return out;
  }();
  return rules;
}

bool is_claude_host(std::string_view host) {
  static const std::vector<std::string> domains = settings::claude_service_domains();
  std::string h = normal_host(host);
  for (const std::string& domain : domains) {
    // The dot before the suffix keeps "notclaude.ai" from passing as "claude.ai". Requiring a
    // longer host first keeps the index from going below zero.
    if (h == domain || (h.size() > domain.size() && h.ends_with(domain) && h[h.size() - domain.size() - 1] == '.')) {
      return true;
    }
  }
  return any_rule_matches(claude_account_rules(), h);
}

// `rules` adds the caller's own domains to the built-in ones. If neither host name matches, the
// core's own rule for the connection decides.
bool is_claude_connection(const std::vector<RoutingRule>& rules, const json::Value& connection) {
  // The sniffed name is tried even when a host is present, because the host may be empty or say
  // nothing useful.
  for (std::string_view key : {"host", "sniffHost"}) {
    const json::Value* host = metadata_member(connection, key);
    if (host == nullptr || !host->is_string()) continue;
    if (is_claude_host(host->as_string())) return true;
    // The rules are lower-case, so the host has to be normalised here; is_claude_host does that
    // for itself.
    if (!rules.empty() && any_rule_matches(rules, normal_host(host->as_string()))) return true;
  }
  std::string rule = text_of(connection, "rule");
  std::string payload = text_of(connection, "rulePayload");
  // A combined rule counts only when it pairs a listener name with the verdict, as
  // "((IN-NAME,tarvel-1),(TARVEL-VERDICT,claude))" does.
  if (rule == "AND" || rule == "And") {
    return payload.starts_with("((IN-NAME,") && payload.size() > 25 && payload.ends_with("),(TARVEL-VERDICT,claude))");
  }
  if (rule == "TARVEL-VERDICT" || rule == "TarvelVerdict") return payload == "claude";
  return false;
}

// `now` measures lengths and gaps, `wall` is kept only for display. Clear at 100, tripped at 105
// and clear at 110 gives a recovered episode of 5 s.
void update_fuse_record(ClaudeFuseRecord& record, std::uint8_t kind, double now, double wall) {
  core::FuseEvent& episode = record.episode;
  // Two observations belong together only if they are less than 20 s apart. After a longer gap the
  // fuse may have changed unseen.
  bool continuous = record.last_observed && now - *record.last_observed < 20;
  if (continuous) {
    if (kind == kFuseUnconfirmed) {
      episode = core::FuseUnknown{};
    } else if (kind == kFuseTripped && record.last_kind != kFuseTripped) {
      // Set only on the change to tripped, so later tripped cycles keep the original start.
      episode = core::FuseActive{wall, now};
    } else if (kind == kFuseClear && record.last_kind == kFuseTripped) {
      if (auto* active = std::get_if<core::FuseActive>(&episode)) {
        // max guards against a negative length.
        episode = core::FuseRecovered{active->started_at, wall, std::max(0.0, now - active->began)};
      } else if (auto* startup = std::get_if<core::FuseStartup>(&episode); startup != nullptr && !startup->length) {
        // A fuse that was tripped when first seen has no known start, so its episode is ended in
        // place and keeps its type. The check on `length` lets this happen once.
        startup->ended_at = wall;
        startup->length = std::max(0.0, now - startup->began);
      }
    }
  } else {
    // After a gap the old episode can no longer be vouched for.
    if (record.last_observed) episode = core::FuseUnknown{};
    if (kind == kFuseTripped) {
      // FuseNone is left here only if nothing was ever observed before; then this is the startup
      // case. Otherwise the start of the trip was missed.
      if (std::holds_alternative<core::FuseNone>(episode)) episode = core::FuseStartup{now, 0, std::nullopt};
      else episode = core::FuseUnknown{};
    } else if (kind == kFuseUnconfirmed) {
      episode = core::FuseUnknown{};
    }
  }
  // Forgetting the instant sends the next observation into the branch for gaps, so an unconfirmed
  // state is never joined to what follows.
  record.last_observed = kind == kFuseUnconfirmed ? std::nullopt : std::optional<double>(now);
  record.last_kind = kind;
}

ClaudeFuseRecord load_fuse_record(const core::ClaudeMonitorState& state) {
  return ClaudeFuseRecord{state.fuse_last_observed, state.fuse_last_kind, state.fuse_event};
}

void store_fuse_record(core::ClaudeMonitorState& state, const ClaudeFuseRecord& record) {
  state.fuse_last_observed = record.last_observed;
  state.fuse_last_kind = record.last_kind;
  state.fuse_event = record.episode;
}

double wall_seconds_now() {
  // Counts whole ticks in integers first and converts to seconds only at the end.
  auto ticks = std::chrono::duration_cast<std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
  return ticks < 0 ? 0.0 : static_cast<double>(ticks) / 1e7;
}

}  // namespace tarvel::checks
