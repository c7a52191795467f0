/*
 * Holds the outside hosts, labels and URLs the program uses, built once from the build values and
 * then shared read-only. With TARVEL_TEST_HOOKS on, a JSON file named by an environment variable
 * can replace single members before the set is published. The test_endpoint functions read that
 * same file again on each call, so they see later changes to it, while outside_endpoints does not.
 */
#include "common/sys/outside_endpoints.h"

#include <cstdlib>
#include <iterator>

#include "common/json/reader.h"
#include "common/sys/files.h"
#include "tarvel/build_values.h"

namespace tarvel::sys {

namespace {

#if TARVEL_TEST_HOOKS
// Gives none for an unset or empty variable, an unreadable file, one over 1 MiB, invalid JSON, or
// a top level that is not an object. Callers cannot tell these cases apart.
std::optional<json::Value> read_test_file() {
  const char* path = std::getenv("TARVEL_TEST_ENDPOINTS");
  if (path == nullptr || *path == '\0') return std::nullopt;
  auto text = read_file_limited(path, 1 << 20);
  if (!text) return std::nullopt;
  auto parsed = json::parse_json_text(*text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(*parsed);
}

// Each member is applied on its own: one that is absent or of the wrong type leaves the built-in
// value in place.
void override_from_test_file(OutsideEndpoints& e) {
  auto parsed = read_test_file();
  if (!parsed) return;
  if (const auto* v = parsed->get("delay_target"); v && v->is_string()) e.delay_target = v->as_string();
  if (const auto* v = parsed->get("tls_ca_file"); v && v->is_string()) e.tls_ca_file = v->as_string();
  if (const auto* v = parsed->get("ip_echo_hosts"); v && v->is_array()) {
    // The list is replaced, not extended. An empty array therefore leaves no hosts, and items that
    // are not strings are dropped.
    e.ip_echo_hosts.clear();
    for (const auto& h : v->as_array()) {
      if (h.is_string()) e.ip_echo_hosts.push_back(h.as_string());
    }
  }
  if (const auto* v = parsed->get("check_hosts"); v && v->is_object()) {
    for (const auto& member : v->as_object()) {
      auto known = e.check_hosts.find(member.key);
      // Only names already in the map can be changed; an unknown name in the file is ignored
      // rather than added.
      if (known != e.check_hosts.end() && member.value.is_string()) known->second = member.value.as_string();
    }
  }
  if (const auto* v = parsed->get("check_labels"); v && v->is_object()) {
    for (const auto& member : v->as_object()) {
      auto known = e.check_labels.find(member.key);
      if (known != e.check_labels.end() && member.value.is_string()) known->second = member.value.as_string();
    }
  }
  // The range is checked before the cast, which would otherwise wrap: 65537 would become port 1.
  if (const auto* v = parsed->get("https_port"); v && v->is_u64() && v->as_u64() >= 1 && v->as_u64() <= 65535) {
    e.https_port = static_cast<std::uint16_t>(v->as_u64());
  }
  if (const auto* v = parsed->get("probe_urls"); v && v->is_array()) {
    e.probe_urls.clear();
    for (const auto& u : v->as_array()) {
      if (u.is_string()) e.probe_urls.push_back(u.as_string());
    }
  }
}
#endif

}  // namespace

const OutsideEndpoints& outside_endpoints() {
  // Initialised on the first call, once even with several threads. The test file must be in place
  // before that call to have an effect here.
  static const OutsideEndpoints endpoints = [] {
    OutsideEndpoints made;
    made.delay_target = build_values::delay_target;
    made.ip_echo_hosts.assign(std::begin(build_values::ip_echo_hosts), std::end(build_values::ip_echo_hosts));
    made.probe_urls.assign(std::begin(build_values::probe_urls), std::end(build_values::probe_urls));
    made.check_hosts.emplace("variations", build_values::variations_host);
    for (const auto& [name, host] : build_values::check_service_hosts) made.check_hosts.emplace(name, host);
    made.check_labels.emplace("dns_leak", build_values::dns_leak_label);
    made.check_labels.emplace("dns_check", build_values::dns_check_label);
#if TARVEL_TEST_HOOKS
    // Runs after the built-in entries are in place, because the override changes only names it
    // finds there.
    override_from_test_file(made);
#endif
    return made;
  }();
  return endpoints;
}

// An unknown service gives an empty string, so callers must check for that before using the result
// as a host.
std::string check_host(std::string_view service) {
  const auto& hosts = outside_endpoints().check_hosts;
  auto found = hosts.find(service);
  return found == hosts.end() ? std::string() : found->second;
}

std::string check_label(std::string_view service) {
  const auto& labels = outside_endpoints().check_labels;
  auto found = labels.find(service);
  return found == labels.end() ? std::string() : found->second;
}

#if TARVEL_TEST_HOOKS
std::optional<std::string> test_endpoint_text(std::string_view member) {
  auto parsed = read_test_file();
  if (!parsed) return std::nullopt;
  const json::Value* value = parsed->get(member);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->as_string();
}

std::optional<json::Value> test_endpoint_value(std::string_view member) {
  auto parsed = read_test_file();
  if (!parsed) return std::nullopt;
  const json::Value* value = parsed->get(member);
  if (value == nullptr) return std::nullopt;
  // Returns a copy, as value points into parsed, which is destroyed on return.
  return *value;
}

// Accepts each numeric form the JSON value can report and converts it to double, so integers
// beyond 2^53 may be rounded. Text such as "5" gives none.
std::optional<double> test_endpoint_number(std::string_view member) {
  auto value = test_endpoint_value(member);
  if (!value) return std::nullopt;
  if (value->is_u64()) return static_cast<double>(value->as_u64());
  if (value->is_i64()) return static_cast<double>(value->as_i64());
  if (value->is_double()) return value->as_double();
  return std::nullopt;
}

std::optional<std::vector<std::string>> test_endpoint_texts(std::string_view member) {
  auto parsed = read_test_file();
  if (!parsed) return std::nullopt;
  const json::Value* value = parsed->get(member);
  if (value == nullptr || !value->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const json::Value& item : value->as_array()) {
    // One item that is not a string rejects the whole list, unlike the override above, which skips
    // such items.
    if (!item.is_string()) return std::nullopt;
    out.push_back(item.as_string());
  }
  return out;
}
#endif

}  // namespace tarvel::sys
