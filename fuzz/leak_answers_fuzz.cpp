/*
 * Gives one fuzzed body to the leak checks in two ways: as the scripted reply of six hosts, read
 * back through the IP detail, DNS leak and IPv6 echo lookups, and directly as the page's claims
 * and the policy backup text. The lookups take no transport argument, so they depend on the scoped
 * one installed first. A broken property traps.
 */
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/json/reader.h"
#include "common/sys/outside_endpoints.h"
#include "desktop/browser/webrtc_policy_state.h"
#include "desktop/checks/leak/dns_leak_test.h"
#include "desktop/checks/leak/ip_details.h"
#include "desktop/checks/leak/ipv6_probes.h"
#include "desktop/checks/leak/leak_report.h"
#include "desktop/checks/transport/scripted_transport.h"

// Geo-IP, DNS leak test and IPv6 echo answers, the page's claims and the policy record are
// outside input: whatever the bytes, what the leak checks call an address is one, a test
// id keeps its pattern and the report keeps its shape.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvel;
  std::string body(reinterpret_cast<const char*>(data), size);
  auto transport = std::make_shared<checks::testing::ScriptedTransport>();
  checks::ScopedCheckTransport scoped(transport);
  for (const char* name : {"geo_a", "geo_b", "ip_leak", "dns_leak", "echo_v6_a", "echo_v6_c"}) {
    std::string host = sys::check_host(name);
    for (const char* path : {"/geoip/1.2.3.4", "/json/1.2.3.4", "/json", "/geoip", "/id", "/dnsleak/test/abc123?json", "/", "/json/"}) {
      transport->script(host, path, {checks::testing::reply(200, body)});
    }
  }
  // Accepts a null pointer, so a record without an ip member fails the check instead of crashing
  // in it.
  auto is_address = [](const json::Value* v) { return v != nullptr && v->is_string() && checks::read_ip_text(v->as_string()); };
  for (auto ip : {std::optional<std::string>("1.2.3.4"), std::optional<std::string>()}) {
    auto details = checks::lookup_ip_details(std::nullopt, ip);
    // Two layers: the outer result must be there whatever the body holds, while the inner one may
    // be empty when no details could be read.
    if (!details) __builtin_trap();
    if (*details && !is_address((*details)->get("ip"))) __builtin_trap();
  }
  if (auto test = checks::default_start_dns_leak_test(std::nullopt)) {
    const std::string& id = test->get("id")->as_string();
    if (id.size() < 6 || id.size() > 64 || test->get("hosts")->as_array().size() != 10) __builtin_trap();
  }
  if (auto records = checks::default_fetch_dns_leak_results(std::nullopt, "abc123")) {
    for (const json::Value& record : *records) {
      if (!is_address(record.get("ip"))) __builtin_trap();
    }
  }
  for (const char* name : {"echo_v6_a", "echo_v6_c"}) {
    std::string seen = checks::default_lookup_ip_json(std::nullopt, sys::check_host(name));
    if (!seen.empty()) {
      auto address = checks::read_ip_text(seen);
      if (!address || !address->v6) __builtin_trap();
    }
  }
  // Only a body that parses as JSON gets this far, but it can be a bare number or an array, and
  // the report must still have a known verdict and four sections.
  if (auto claims = json::parse_json_text(body)) {
    json::Value policy(json::Object{{"supported", true}, {"enabled", false}, {"missing", json::Array{"Chrome"}}});
    json::Value report = checks::build_leak_report(*claims, nullptr, nullptr, {}, {}, "", std::string(), policy);
    const std::string& verdict = report.get("verdict")->as_string();
    if (verdict != "ok" && verdict != "warn" && verdict != "leak" && verdict != "unknown") __builtin_trap();
    if (report.get("sections")->as_array().size() != 4) __builtin_trap();
  }
  (void)browser::parse_webrtc_policy_backup(body);
  return 0;
}
