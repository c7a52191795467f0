/*
 * Scripts the fuzzed bytes as the reply body for six hosts on six paths, all with status 200, then
 * runs the trace parser, the geo lookup, the exit lookup and the split-page lookups over it. A
 * broken property ends in __builtin_trap, which the fuzzer records as a crash. A lookup that
 * yields nothing is accepted, so the checks on addresses and text lengths apply only to results
 * that came back.
 */
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/sys/outside_endpoints.h"
#include "common/text/unicode.h"
#include "desktop/checks/exit/address_checks.h"
#include "desktop/checks/exit/exit_lookups.h"
#include "desktop/checks/pages/split_exits.h"
#include "desktop/checks/transport/scripted_transport.h"

// Every trace, echo, geo-IP and comparison-page answer is outside input: whatever the
// bytes, the lookups end with a report of their shape, and what they call an address is one.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvel;
  std::string body(reinterpret_cast<const char*>(data), size);
  auto transport = std::make_shared<checks::testing::ScriptedTransport>();
  checks::ScopedCheckTransport scoped(transport);
  auto answer_all = [&](std::uint16_t status) {
    for (const char* name : {"cdn_trace", "echo_v4_a", "geo_a", "geo_b", "split_cn", "split_us"}) {
      std::string host = sys::check_host(name);
      for (const char* path : {"/cdn-cgi/trace", "/?format=json", "/geoip", "/json", "/", "/ip.php"}) {
        transport->script(host, path, {checks::testing::reply(status, body)});
      }
    }
  };
  answer_all(200);

  checks::CdnTrace trace = checks::parse_cdn_trace(body);
  for (const auto& [key, value] : trace.entries) {
    // Unlike a plain round trip, this demands valid UTF-8 even when the body is not. A line such
    // as a=b=c may not give the key a=b.
    if (key.find('=') != std::string::npos || !text::is_valid_utf8(key) || !text::is_valid_utf8(value)) __builtin_trap();
  }
  if (auto geo = checks::lookup_exit_geo(*transport, std::nullopt)) {
    if (!checks::read_ip_text(geo->get("ip")->as_string())) __builtin_trap();
    // Counts code points, not bytes: two three-byte characters are six bytes and still pass.
    if (text::code_point_count(geo->get("loc")->as_string()) > 2) __builtin_trap();
  }
  json::Value report = checks::lookup_exit_ip(*transport, std::nullopt);
  if (!report.get("errors")->is_object()) __builtin_trap();
  const std::string& ip = report.get("ip")->as_string();
  // An empty ip is the accepted way to report that no address was found.
  if (!ip.empty() && !checks::check_public_ip_value(ip)) __builtin_trap();
  for (const char* source : {"cn", "us"}) {
    // No transport is passed here, unlike the two lookups above, so the scoped one has to outlive
    // this loop.
    if (auto found = checks::lookup_split_exits(std::nullopt, source, {}, false)) {
      if (!checks::read_ip_text(found->get("ip")->as_string())) __builtin_trap();
      if (text::code_point_count(found->get("location")->as_string()) > 80) __builtin_trap();
    }
  }
  return 0;
}
