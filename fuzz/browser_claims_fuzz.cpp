#include <cstdint>
#include <string>
#include <string_view>

#include "common/json/reader.h"
#include "common/text/unicode.h"
#include "desktop/checks/browser/report_values.h"
#include "desktop/checks/leak/ip_details.h"

// What the check page posts is outside input: whatever it holds, the claims keep their
// shape and bounds, and every address in them is one in standard form.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvel;
  const std::string body(reinterpret_cast<const char*>(data), size);
  auto report = json::parse_json_text(body);
  if (!report || !report->is_object()) return 0;
  const json::Value claims = checks::evaluate_webrtc_and_ipv6(*report);
  auto standard = [](const json::Value* v) {
    if (v == nullptr || !v->is_string()) return false;
    auto address = checks::read_ip_text(v->as_string());
    return address && checks::canonical_ip_text(*address) == v->as_string();
  };
  const json::Array& ips = claims.get("ips")->as_array();
  if (ips.size() > 6) __builtin_trap();
  for (const json::Value& ip : ips) {
    if (!standard(ip.get("ip")) || text::code_point_count(ip.get("service")->as_string()) > 40) __builtin_trap();
  }
  const json::Value* v6 = claims.get("ipv6")->get("ip");
  if (!v6->as_string().empty() && !standard(v6)) __builtin_trap();
  for (const char* list : {"dns_ips", "dnscheck_ips"}) {
    for (const json::Value& ip : claims.get(list)->as_array()) {
      if (!standard(&ip)) __builtin_trap();
    }
  }
  const json::Array& candidates = claims.get("webrtc")->get("candidates")->as_array();
  if (candidates.size() > 24) __builtin_trap();
  for (const json::Value& candidate : candidates) {
    const std::string& address = candidate.get("address")->as_string();
    if (!address.ends_with(".local") && !standard(candidate.get("address"))) __builtin_trap();
    if (text::code_point_count(address) > 80 || text::code_point_count(candidate.get("type")->as_string()) > 8) {
      __builtin_trap();
    }
  }
  return 0;
}
