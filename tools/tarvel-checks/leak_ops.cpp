/*
 * Turns JSON commands into calls on the leak checks and turns their results back into JSON values
 * or a code and text. leak_operations() maps each op name to a small adapter, which reads its
 * arguments through the lenient readers at the top, calls the check and wraps the answer.
 * Arguments of the wrong type are not refused here: they become null, an empty text, an empty list
 * or no value, and the check sees that. The one piece of state the ops share is the manual clock
 * counter, which advance_clock moves and which the IP details cache reads once use_manual_clock()
 * has been called.
 */
#include "tools/tarvel-checks/leak_ops.h"

#include <atomic>
#include <cmath>

#include "desktop/checks/leak/dns_leak_test.h"
#include "desktop/checks/leak/ip_details.h"
#include "desktop/checks/leak/ipv6_probes.h"
#include "desktop/checks/leak/leak_check_env.h"
#include "desktop/checks/leak/leak_judgements.h"
#include "desktop/checks/leak/leak_probes.h"
#include "desktop/checks/leak/leak_report.h"

namespace tarvel::tools {

namespace {

namespace checks = tarvel::checks;

// Holds the manual clock's reading, starting at 1000 seconds; advance_clock {seconds: 30} makes it
// 1030. It is atomic because the clock callback may be read from whichever thread runs a check.
std::atomic<double>& manual_seconds() {
  static std::atomic<double> seconds{1000.0};
  return seconds;
}

OpFailure failure_of(const checks::ProbeError& error) {
  return {std::string(checks::probe_error_name(error.kind)), checks::probe_error_message(error).text};
}

// A missing key yields a static null, so callers can test the type straight away without a pointer
// check. The reference points into the command or to that static, so it must not outlive the
// command.
const json::Value& member(const json::Value& command, std::string_view key) {
  static const json::Value null;
  const json::Value* v = command.get(key);
  return v == nullptr ? null : *v;
}

std::string text_member(const json::Value& command, std::string_view key) {
  const json::Value& v = member(command, key);
  return v.is_string() ? v.as_string() : std::string();
}

std::optional<std::string> optional_text(const json::Value& command, std::string_view key) {
  const json::Value& v = member(command, key);
  if (!v.is_string()) return std::nullopt;
  return v.as_string();
}

// Missing and null both become nullptr, for checks that take an optional value by pointer.
// member() instead gives a null value for a missing key.
const json::Value* present(const json::Value& command, std::string_view key) {
  const json::Value* v = command.get(key);
  return v == nullptr || v->is_null() ? nullptr : v;
}

json::Array array_member(const json::Value& command, std::string_view key) {
  const json::Value& v = member(command, key);
  return v.is_array() ? v.as_array() : json::Array{};
}

// A proxy that is missing, negative, not an integer or above 65535 gives no endpoint instead of an
// error: 70000 ends up the same as null.
std::optional<checks::ProxyEndpoint> proxy_of(const json::Value& command) {
  const json::Value& v = member(command, "proxy");
  if (!v.is_u64() || v.as_u64() > 65535) return std::nullopt;
  return checks::ProxyEndpoint{"127.0.0.1", static_cast<std::uint16_t>(v.as_u64())};
}

// Integers are widened to double, so 3 and 3.0 read alike. Any other type, a numeric string
// included, gives the fallback.
double number_or(const json::Value& command, std::string_view key, double fallback) {
  const json::Value& v = member(command, key);
  if (v.is_u64()) return static_cast<double>(v.as_u64());
  if (v.is_i64()) return static_cast<double>(v.as_i64());
  if (v.is_double()) return v.as_double();
  return fallback;
}

// Unwraps two layers: a probe error becomes a failure, while a lookup that succeeded but holds no
// details becomes JSON null.
OpResult details_value(const checks::DetailsResult& result) {
  if (!result) return std::unexpected(failure_of(result.error()));
  return *result ? **result : json::Value();
}

template <typename T>
OpResult value_or_failure(std::expected<T, checks::ProbeError> result) {
  if (!result) return std::unexpected(failure_of(result.error()));
  return json::Value(std::move(*result));
}

// Builds the cache the report reads details from. A null member is kept as a key with no details,
// which differs from a key that is absent; a details argument that is not an object gives an empty
// cache.
checks::DetailsCache details_of(const json::Value& command) {
  checks::DetailsCache cache;
  const json::Value& details = member(command, "details");
  if (!details.is_object()) return cache;
  for (const auto& m : details.as_object()) {
    cache[m.key] = m.value.is_null() ? std::nullopt : std::optional<json::Value>(m.value);
  }
  return cache;
}

json::Value judgement_value(const checks::Judgement& j) { return json::Value(json::Array{j.verdict, j.label}); }

// The claims go in as a value, null when missing, while real and expected go in as pointers that
// are nullptr when missing or null. A route_ipv6 that is not a string is dropped, and a policy
// counts as given whenever it is not null.
OpResult build_leak_report_op(const json::Value& c) {
  std::optional<std::string> route;
  if (const json::Value* r = present(c, "route_ipv6"); r != nullptr && r->is_string()) route = r->as_string();
  std::optional<json::Value> policy;
  if (const json::Value* p = present(c, "policy")) policy = *p;
  return checks::build_leak_report(member(c, "claims"), present(c, "real"), present(c, "expected"), array_member(c, "records"),
                                   details_of(c), text_member(c, "dns_error"), route, policy);
}

OpResult run_leak_probes_op(const json::Value& c) {
  checks::LeakProbeInputs inputs;
  const json::Value& given = member(c, "inputs");
  // Cached records are set just when a list is given, and an empty list counts as given. Null, a
  // missing key or another type leaves the field at its default.
  if (const json::Value* cached = present(given, "cached_records"); cached != nullptr && cached->is_array()) {
    inputs.cached_records = cached->as_array();
  }
  inputs.look_up_real_network = member(given, "look_up_real_network").truthy();
  inputs.probe_route_ipv6 = member(given, "probe_route_ipv6").truthy();
  return value_or_failure(checks::run_leak_probes(proxy_of(c), text_member(c, "expected"), member(c, "report"),
                                                  text_member(c, "dns_id"), std::move(inputs)));
}

}  // namespace

// The callback reads the counter on each call, so a later advance_clock takes effect without
// installing the clock again.
void use_manual_clock() {
  checks::set_ip_details_clock([] { return manual_seconds().load(); });
}

// The table is built on the first call and is constant afterwards. std::less<> lets it be searched
// with a string_view without building a string.
const std::map<std::string, Op, std::less<>>& leak_operations() {
  static const std::map<std::string, Op, std::less<>> ops{
      {"env_get_json",
       [](const json::Value& c) {
         return value_or_failure(checks::leak_check_env()->env_get_json(proxy_of(c), text_member(c, "host"),
                                                                        text_member(c, "path"), number_or(c, "timeout", 3.5)));
       }},
      {"ip_details",
       [](const json::Value& c) { return details_value(checks::leak_check_env()->ip_details(proxy_of(c), optional_text(c, "ip"))); }},
      {"lookup_ip_details",
       [](const json::Value& c) { return details_value(checks::lookup_ip_details(proxy_of(c), optional_text(c, "ip"))); }},
      {"start_dns_leak_test",
       [](const json::Value& c) { return value_or_failure(checks::leak_check_env()->start_dns_leak_test(proxy_of(c))); }},
      {"fetch_dns_leak_results",
       [](const json::Value& c) {
         return value_or_failure(checks::leak_check_env()->fetch_dns_leak_results(proxy_of(c), text_member(c, "id")));
       }},
      {"fetch_dns_leak_results_with_retry",
       [](const json::Value& c) {
         return value_or_failure(checks::fetch_dns_leak_results_with_retry(text_member(c, "id"), proxy_of(c), checks::leak_check_env(),
                                                                           member(c, "one_attempt").truthy()));
       }},
      {"lookup_ip_json",
       [](const json::Value& c) -> OpResult { return json::Value(checks::leak_check_env()->lookup_ip_json(proxy_of(c), text_member(c, "host"))); }},
      {"detect_ipv6_exit",
       [](const json::Value& c) -> OpResult {
         return json::Value(checks::detect_ipv6_exit(proxy_of(c), member(c, "observation"), checks::leak_check_env()));
       }},
      {"as_number_text", [](const json::Value& c) -> OpResult { return json::Value(checks::as_number_text(present(c, "value"))); }},
      {"split_asn_org",
       [](const json::Value& c) -> OpResult {
         auto [asn, org] = checks::split_asn_org(text_member(c, "text"));
         return json::Value(json::Array{asn, org});
       }},
      {"same_network",
       [](const json::Value& c) -> OpResult { return json::Value(checks::same_network(present(c, "a"), present(c, "b"))); }},
      {"classify_exit_match",
       [](const json::Value& c) -> OpResult {
         return judgement_value(checks::classify_exit_match(member(c, "observed"), present(c, "real"), present(c, "expected")));
       }},
      {"format_ip_location",
       [](const json::Value& c) -> OpResult { return json::Value(checks::format_ip_location(present(c, "description"))); }},
      {"resolver_places",
       [](const json::Value& c) -> OpResult {
         json::Array rows = array_member(c, "rows");
         // Records fall back to the rows when missing or null. A records member of another type
         // does not: it counts as present and array_member turns it into an empty list.
         auto [countries, orgs] = checks::resolver_places(rows, present(c, "records") ? array_member(c, "records") : rows);
         return json::Value(json::Array{countries, orgs});
       }},
      {"resolver_categories_text",
       [](const json::Value& c) -> OpResult {
         json::Array rows = array_member(c, "rows");
         return json::Value(checks::resolver_categories_text(rows, present(c, "records") ? array_member(c, "records") : rows));
       }},
      {"build_leak_report", build_leak_report_op},
      {"run_leak_probes", run_leak_probes_op},
      {"read_webrtc_policy_owner", [](const json::Value&) -> OpResult { return checks::read_webrtc_policy_owner(); }},
      {"advance_clock",
       [](const json::Value& c) -> OpResult {
         double step = number_or(c, "seconds", 0);
         double now = manual_seconds().load();
         // A NaN step counts as 0, since one NaN added to the clock would make each later reading
         // NaN as well. The load and the store are separate steps, which is enough while a single
         // thread advances the clock. A negative step moves it back.
         manual_seconds().store(now + (std::isnan(step) ? 0 : step));
         return json::Value();
       }},
  };
  return ops;
}

}  // namespace tarvel::tools
