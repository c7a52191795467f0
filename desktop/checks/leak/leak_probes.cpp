/*
 * Turns the addresses a page reported into a finished leak report. It collects the exposed
 * addresses, starts the lookups for them as background jobs, then waits for the jobs and passes
 * their results to build_leak_report. All jobs start before the first wait, so the slowest lookup,
 * not the sum of them, sets the duration. Details meet in one cache keyed by address text, which
 * also fills in the resolvers that only the page named. A failed candidate or exit lookup ends the
 * run; a failed real-network or DNS lookup only changes what the report says.
 */
#include "desktop/checks/leak/leak_probes.h"

#include <algorithm>
#include <set>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/sys/outside_endpoints.h"
#include "desktop/checks/leak/dns_leak_test.h"
#include "desktop/checks/leak/ip_details.h"
#include "desktop/checks/leak/ipv6_probes.h"
#include "desktop/checks/leak/leak_check_env.h"
#include "desktop/checks/leak/leak_judgements.h"
#include "desktop/checks/leak/leak_report.h"
#include "desktop/checks/leak/report_texts.h"

namespace tarvel::checks {

namespace {

// Bounds the candidate jobs, one thread of work per address, whatever the length of the page's
// lists. The jobs for the exit, the real network, DNS and IPv6 come on top.
constexpr std::size_t kMaxCandidates = 12;

// A missing member or one that is no array gives an empty list, so a malformed report does not
// stop the run.
std::vector<std::string> page_list(const json::Value& report, std::string_view key) {
  std::vector<std::string> out;
  const json::Value* list = report.get(key);
  if (list == nullptr || !list->is_array()) return out;
  for (const json::Value& element : list->as_array()) out.push_back(truthy_text(&element));
  return out;
}

DetailsResult lookup_candidate_details(const std::string& candidate, const std::optional<ProxyEndpoint>& proxy,
                                       const std::shared_ptr<LeakCheckEnv>& env,
                                       const std::shared_ptr<const EarlyLookups>& early) {
  // The order of the tests matters: pending() comes first so that wait() cannot block on an
  // unfinished prefetch. An unfinished prefetch, or one for another address, leads to a fresh
  // lookup below.
  if (early && !early->ipv6_prefetch.pending() && early->ipv6_prefetch.wait() == candidate) {
    return early->prefetched_details.wait();
  }
  return env->ip_details(proxy, candidate);
}

}  // namespace

std::string dns_leak_label() { return sys::check_label("dns_leak"); }
std::string dns_check_label() { return sys::check_label("dns_check"); }

std::expected<json::Value, ProbeError> run_leak_probes(const std::optional<ProxyEndpoint>& proxy, const std::string& expected,
                                                       const json::Value& report, const std::string& dns_id,
                                                       LeakProbeInputs inputs) {
  // Taken on the caller's thread, because an installed environment is visible to that thread only.
  // The jobs run elsewhere and get it through their captures.
  std::shared_ptr<LeakCheckEnv> env = leak_check_env();
  const json::Value empty_object = json::Value(json::Object{});
  const json::Value& claims = report.is_object() ? report : empty_object;

  std::vector<std::string> dns_ips = page_list(claims, "dns_ips");
  std::vector<std::string> dnscheck_ips = page_list(claims, "dnscheck_ips");
  std::vector<std::string> page_resolvers;
  // Keeps first-seen order and drops repeats across both lists: dns_ips [a, b] and dnscheck_ips
  // [b, c] give a, b, c.
  for (const auto* list : {&dns_ips, &dnscheck_ips}) {
    for (const std::string& ip : *list) {
      if (std::find(page_resolvers.begin(), page_resolvers.end(), ip) == page_resolvers.end()) page_resolvers.push_back(ip);
    }
  }
  const json::Value* ipv6_member = claims.get("ipv6");
  // A truthy member that is no object is kept as the observation but yields no address, and
  // without one the IPv6 job below is not started.
  json::Value observation = ipv6_member != nullptr && ipv6_member->truthy() ? *ipv6_member : json::Value(json::Object{});
  std::string browser_ipv6 = observation.is_object() ? truthy_text(observation.get("ip")) : std::string();

  // The order of filling is a priority, since the candidate list is cut at its limit: page
  // addresses, browser IPv6, WebRTC, and resolvers last, so resolvers are the first to go without
  // details.
  std::vector<std::string> addresses;
  if (const json::Value* ips = claims.get("ips"); ips != nullptr && ips->is_array()) {
    for (const json::Value& element : ips->as_array()) {
      addresses.push_back(element.is_object() ? truthy_text(element.get("ip")) : std::string());
    }
  }
  if (!browser_ipv6.empty()) addresses.push_back(browser_ipv6);
  const json::Value* webrtc_member = claims.get("webrtc");
  if (webrtc_member != nullptr && webrtc_member->truthy() && webrtc_member->is_object()) {
    const json::Value* candidates = webrtc_member->get("candidates");
    if (candidates != nullptr && candidates->is_array()) {
      for (const json::Value& candidate : candidates->as_array()) {
        if (!candidate.is_object()) continue;
        std::string address = truthy_text(candidate.get("address"));
        if (is_judged_address(address)) addresses.push_back(address);
      }
    }
  }
  addresses.insert(addresses.end(), page_resolvers.begin(), page_resolvers.end());

  const std::shared_ptr<const EarlyLookups>& early = inputs.early_lookups;
  std::optional<BackgroundJob<DetailsResult>> real_job;
  std::optional<BackgroundJob<DetailsResult>> expected_job;
  // Early jobs replace both lookups here, and look_up_real_network is then not consulted: without
  // an early real_network job the report has no real network.
  if (early) {
    real_job = early->real_network;
    expected_job = early->expected_details;
  } else {
    if (inputs.look_up_real_network) {
      // No proxy and no address: this asks for the machine's own address outside the route,
      // whereas the exit lookup below goes through the proxy.
      real_job = run_background_job("tarvel-leak-real", [env] { return env->ip_details(std::nullopt, std::nullopt); });
    }
    if (!expected.empty()) {
      expected_job = run_background_job("tarvel-leak-exit", [env, proxy, expected] { return env->ip_details(proxy, expected); });
    }
  }
  std::optional<BackgroundJob<std::expected<json::Array, ProbeError>>> dns_job;
  if (!dns_id.empty() && (!inputs.cached_records || inputs.cached_records->empty())) {
    // Resolvers named by the page already supply DNS records, so the fetch then gets one attempt
    // and the run is not held up by retry pauses.
    bool one_attempt = !page_resolvers.empty();
    dns_job = run_background_job("tarvel-leak-dns", [dns_id, proxy, env, one_attempt] {
      return fetch_dns_leak_results_with_retry(dns_id, proxy, env, one_attempt);
    });
  }
  std::optional<BackgroundJob<std::string>> ipv6_job;
  if (proxy && inputs.probe_route_ipv6 && !browser_ipv6.empty()) {
    std::optional<BackgroundJob<std::string>> prefetch;
    if (early) prefetch = early->ipv6_prefetch;
    ipv6_job = run_background_job("tarvel-leak-ipv6", [proxy, observation, env, prefetch] {
      return detect_ipv6_exit(proxy, observation, env, prefetch);
    });
  }
  std::vector<std::string> candidates;
  for (const std::string& address : addresses) {
    // The expected exit has its own job, so it takes no slot here. With .1 expected and .1 to .20
    // reported, the candidates are .2 to .13.
    if (address == expected || std::find(candidates.begin(), candidates.end(), address) != candidates.end()) continue;
    candidates.push_back(address);
    if (candidates.size() == kMaxCandidates) break;
  }
  std::vector<BackgroundJob<DetailsResult>> candidate_jobs;
  for (const std::string& candidate : candidates) {
    // Captures are copies, so a job still running after an early return below refers to no local
    // of this function.
    candidate_jobs.push_back(run_background_job("tarvel-leak-ip", [candidate, proxy, env, early] {
      return lookup_candidate_details(candidate, proxy, env, early);
    }));
  }

  DetailsCache cache;
  // Waiting in list order makes the returned error that of the first failing candidate in the
  // list, not of the one that failed first in time.
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    DetailsResult value = candidate_jobs[i].wait();
    if (!value) return std::unexpected(value.error());
    cache[candidates[i]] = std::move(*value);
  }
  std::optional<json::Value> real;
  if (real_job) {
    DetailsResult value = real_job->wait();
    // An error is dropped on purpose of the report: it is then built without a real network to
    // compare with.
    if (value && *value) real = std::move(**value);
  }
  std::optional<json::Value> expected_details;
  if (expected_job) {
    DetailsResult value = expected_job->wait();
    if (!value) return std::unexpected(value.error());
    if (*value) expected_details = std::move(**value);
    // The exit was left out of the candidates, so its details enter the cache here for rows that
    // show the same address.
    if (!expected.empty() && expected_details) cache[expected] = expected_details;
  }

  json::Array records = inputs.cached_records ? std::move(*inputs.cached_records) : json::Array{};
  std::string dns_error = dns_id.empty() ? std::string("DNS 检测服务暂不可用") : std::string();
  if (dns_job) {
    auto fetched = dns_job->wait();
    if (fetched) {
      // A successful fetch replaces the records even when it is empty, and dns_error stays empty,
      // so "nothing captured" remains distinct from "failed".
      records = std::move(*fetched);
    } else if (is_message_failure(fetched.error())) {
      dns_error = fetched.error().text;
    } else {
      dns_error = "无法读取 DNS 检测结果";
    }
  }
  // Labels must be settled before the page's resolvers are appended to records; afterwards a
  // non-empty list would no longer prove that the DNS test itself delivered something.
  std::vector<std::string> labels;
  if (!records.empty()) labels.push_back(dns_leak_label());
  if (!dns_ips.empty()) labels.push_back("IPLeak");
  if (!dnscheck_ips.empty()) labels.push_back(dns_check_label());
  std::set<std::string> service_ips;
  for (const json::Value& record : records) service_ips.insert(truthy_text(record.get("ip")));
  for (const std::string& resolver : page_resolvers) {
    // A resolver beyond the candidate limit has no cache entry and becomes a record with only its
    // ip.
    if (!service_ips.contains(resolver)) records.push_back(details_for_ip(cache, resolver));
  }

  // Three states reach the report: no value when the route's IPv6 was not asked for, empty text
  // when there is nothing to compare with, otherwise the address found.
  std::optional<std::string> route_ipv6;
  if (ipv6_job) {
    route_ipv6 = ipv6_job->wait();
  } else if (inputs.probe_route_ipv6) {
    route_ipv6 = std::string();
  }

  json::Value built = build_leak_report(claims, real ? &*real : nullptr, expected_details ? &*expected_details : nullptr,
                                        records, cache, dns_error, route_ipv6);
  if (!labels.empty()) {
    json::Value* sections = built.get("sections");
    if (sections != nullptr && sections->is_array()) {
      for (json::Value& section : sections->as_array()) {
        if (!section.is_object()) continue;
        const json::Value* key = section.get("key");
        if (key == nullptr || !key->is_string() || key->as_string() != "dns") continue;
        std::string summary = truthy_text(section.get("summary"));
        section.as_object().set("summary", json::Value(fmt::format("{} 本轮来源为 {}。", summary, fmt::join(labels, "、"))));
        break;
      }
    }
  }
  return built;
}

}  // namespace tarvel::checks
