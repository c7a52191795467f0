/*
 * Finds the exit address seen through a local proxy port. The echo services of one address family
 * are asked in turn, and the first readable answer gives an object with the address and its
 * request time. If none answers, the comparison pages may be read instead, and a page is passed on
 * as its whole object. Both public functions share detect and differ in where their fetchers come
 * from and in whether the fallback is optional.
 */
#include "desktop/checks/exit/exit_detection.h"

#include <chrono>

#include <fmt/format.h>

#include "common/json/py_text.h"
#include "common/sys/outside_endpoints.h"
#include "desktop/checks/exit/address_checks.h"
#include "desktop/checks/leak/report_texts.h"
#include "desktop/checks/node_test_env.h"
#include "desktop/checks/transport/check_transport.h"
#include "desktop/checks/transport/route_port_probes.h"

namespace tarvel::checks {

namespace {

constexpr double kEchoTimeout = 5.0;

// Python's str() of a member value (a missing member reads as None).
std::string member_text(const json::Value& object, std::string_view key) {
  // Something that is not an object is treated like a missing member; the resulting "None" then
  // fails to parse as an address.
  const json::Value* value = object.is_object() ? object.get(key) : nullptr;
  if (value == nullptr) return "None";
  if (value->is_string()) return value->as_string();
  if (value->is_null()) return "None";
  if (value->is_bool()) return value->as_bool() ? "True" : "False";
  std::string shown = truthy_text(value);
  return shown.empty() ? json::py_json_dumps(*value, json::PyJsonOptions{}) : shown;
}

// allow_fallback decides two things: whether the pages are read, and whether a bad hint is an
// error or simply nothing found. The hint is parsed before any request goes out.
ExitDetection detect(const FetchEchoViaPort& fetch, const SplitExitsViaPort& split, std::uint16_t port,
                     const std::string& hint, bool allow_fallback) {
  bool v6 = false;
  if (!hint.empty()) {
    auto family = read_ip_text(hint);
    if (!family) {
      if (!allow_fallback) return std::optional<json::Value>();
      return std::unexpected(fmt::format("'{}' does not appear to be an IPv4 or IPv6 address", hint));
    }
    v6 = family->v6;
  }
  static constexpr const char* kV4[] = {"echo_v4_a", "echo_v4_b"};
  static constexpr const char* kV6[] = {"echo_v6_a", "echo_v6_b"};
  for (const char* name : v6 ? kV6 : kV4) {
    // The clock restarts for each service, so the reported time leaves out earlier failed
    // attempts.
    auto start = std::chrono::steady_clock::now();
    auto answer = fetch(port, sys::check_host(name), kEchoTimeout);
    auto elapsed = std::chrono::steady_clock::now() - start;
    if (!answer) continue;
    // The answer is not trimmed, so a trailing newline moves on to the next service. An address
    // that differs from the hint is still accepted.
    auto address = read_ip_text(*answer);
    if (!address) continue;
    return std::optional<json::Value>(
        json::Object{{"ip", canonical_ip_text(*address)}, {"request_ms", json::Value(elapsed_ms_of(elapsed))}});
  }
  // An IPv6 hint ends the search here even when fallback is allowed.
  if ((!hint.empty() && v6) || !allow_fallback) return std::optional<json::Value>();
  for (const char* side : {"cn", "google"}) {
    auto page = split(port, side);
    if (!page) continue;
    // Without a hint the page is returned with its address unchecked, so a caller must parse "ip"
    // itself.
    if (hint.empty()) return std::optional<json::Value>(std::move(*page));
    auto address = read_ip_text(member_text(*page, "ip"));
    if (address && !address->v6) return std::optional<json::Value>(std::move(*page));
  }
  return std::optional<json::Value>();
}

}  // namespace

ExitDetection detect_route_exit_ip(const FetchEchoViaPort& fetch, const SplitExitsViaPort& split, std::uint16_t port,
                                   const std::string& hint) {
  return detect(fetch, split, port, hint, true);
}

ExitDetection detect_node_exit_ip(std::uint16_t port, const std::string& hint, bool allow_fallback) {
  NodeTestEnv defaults;
  // The lambda holds a reference to the local defaults, which is enough because detect calls it
  // before returning and does not keep it.
  return detect(fetch_public_ip_via_proxy,
                [&defaults](std::uint16_t p, const std::string& side) { return defaults.loopback_split_exit(p, side); },
                port, hint, allow_fallback);
}

}  // namespace tarvel::checks
