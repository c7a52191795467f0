/*
 * Asks echo services which IPv6 address a route comes out with and reduces their answers to
 * canonical text, with the empty string standing for failure of whatever kind. The detection asks
 * up to three times through the given environment, and the result of a background job started
 * earlier can take the place of one request.
 */
#include "desktop/checks/leak/ipv6_probes.h"

#include <array>

#include "common/sys/outside_endpoints.h"
#include "common/text/unicode.h"
#include "desktop/checks/leak/ip_details.h"
#include "desktop/checks/leak/leak_check_env.h"
#include "desktop/checks/leak/report_texts.h"

namespace tarvel::checks {

namespace {

constexpr double kEchoTimeout = 3.5;

std::string v6_text(std::string_view text) {
  auto address = read_ip_text(text);
  // An IPv4 address counts as no answer, just like unreadable text.
  if (!address || !address->v6) return {};
  return canonical_ip_text(*address);
}

}  // namespace

std::string default_lookup_ip_json(const std::optional<ProxyEndpoint>& proxy, const std::string& host) {
  // This service wraps the address in a JSON object; the other hosts are read as bare text.
  if (host == sys::check_host("echo_v6_c")) {
    auto answer = default_get_json(proxy, host, "/json/", kEchoTimeout);
    if (!answer || !answer->is_object()) return {};
    const json::Value* ip = answer->get("ip");
    if (ip == nullptr || !ip->is_string()) return {};
    return v6_text(ip->as_string());
  }
  ProbeRequest request;
  request.method = "GET";
  request.accept = "text/plain";
  request.max_bytes = 128;
  request.timeout = kEchoTimeout;
  auto response = check_transport()->request(proxy, host, "/", request);
  if (!response || response->status != 200 || !text::is_ascii(response->body)) return {};
  return v6_text(text::trim_space(response->body));
}

std::string prefetch_ipv6_echo(const std::optional<ProxyEndpoint>& proxy, const std::shared_ptr<LeakCheckEnv>& env) {
  // The environment is handed in because leak_check_env() reads a per-thread slot and would miss
  // the caller's environment on another thread.
  return env->lookup_ip_json(proxy, sys::check_host("echo_v6_a"));
}

std::string detect_ipv6_exit(const std::optional<ProxyEndpoint>& proxy, const json::Value& observation,
                             const std::shared_ptr<LeakCheckEnv>& env, std::optional<BackgroundJob<std::string>> prefetch) {
  std::string known;
  std::string service;
  if (observation.is_object()) {
    known = truthy_text(observation.get("ip"));
    const json::Value* named = observation.get("service");
    if (named != nullptr && named->is_string()) service = named->as_string();
  }
  std::string one = sys::check_host("echo_v6_a");
  std::string two = sys::check_host("echo_v6_b");
  std::string three = sys::check_host("echo_v6_c");
  std::string primary = one;
  std::string other = two;
  if (!service.empty() && service == three) {
    primary = three;
    other = one;
  } else if (!service.empty() && service == two) {
    primary = two;
    other = one;
  }
  std::array<const std::string*, 3> order{&primary, &other, &primary};
  for (const std::string* entry : order) {
    std::string answer;
    // The job holds a single answer of the first service, so it is used once; asking that service
    // again sends a new request.
    if (*entry == one && prefetch) {
      answer = prefetch->wait();
      prefetch.reset();
    } else {
      answer = env->lookup_ip_json(proxy, *entry);
    }
    if (answer.empty()) continue;
    // The pointer tells the role of the entry, not its host. If the page named the second service,
    // the order is second, first, second, and the first one's answer counts only when it equals
    // `known`. An empty `known` never matches, since empty answers were skipped.
    if (entry == &primary || answer == known) return answer;
  }
  return {};
}

}  // namespace tarvel::checks
