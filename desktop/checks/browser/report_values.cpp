/*
 * Reduces the JSON that a check page posts to a report of fixed shape. evaluate_webrtc_and_ipv6
 * picks out each member by kind and hands it to a helper, with null standing for both a missing
 * member and one of the wrong kind. Bad input raises no error: elements that do not fit are
 * dropped, lists and free text are cut to a limit, and addresses are parsed and written again in
 * canonical form.
 */
#include "desktop/checks/browser/report_values.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "common/sys/outside_endpoints.h"
#include "common/text/py_str.h"
#include "common/text/unicode.h"
#include "desktop/checks/exit/address_checks.h"
#include "desktop/checks/leak/ip_details.h"

namespace tarvel::checks {
namespace {

// IPv6 multicast starts with the byte 0xFF. For IPv4 the top four bits decide: 239 is 0xEF and
// masks to 0xE0, while 240 masks to 0xF0 and is not multicast.
bool is_multicast(const text::IpAddress& address) {
  return address.v6 ? address.bytes[0] == 0xFF : (address.bytes[0] & 0xF0) == 0xE0;
}

// The first `limit` characters (code points) of a text.
std::string cut_chars(const std::string& text, std::size_t limit) {
  // Moves by whole code points, so the cut never splits a UTF-8 sequence: "éa" with a limit of 1
  // keeps the two bytes of "é".
  std::size_t at = 0;
  for (std::size_t count = 0; at < text.size() && count < limit; ++count) at += text::decode_utf8(text, at).length;
  return text.substr(0, at);
}

// A member's text as the check page meant it; "" when absent.
std::string member_text(const json::Value* object, std::string_view key, std::size_t limit) {
  const json::Value* value = object == nullptr ? nullptr : object->get(key);
  // A value of another kind is not refused but turned into text first; the limit applies to that
  // text.
  return value == nullptr ? std::string() : cut_chars(text::py_str(*value), limit);
}

const json::Value* member_of_kind(const json::Value& object, std::string_view key, json::Kind kind) {
  const json::Value* value = object.get(key);
  return value != nullptr && value->kind() == kind ? value : nullptr;
}

// Unlike member_text, converts nothing: any kind but a string gives null. The pointer refers into
// `object` and is valid only as long as that is.
const std::string* exact_text(const json::Value& object, std::string_view key) {
  const json::Value* value = member_of_kind(object, key, json::Kind::String);
  return value == nullptr ? nullptr : &value->as_string();
}

json::Array evaluate_ips(const json::Value* ips) {
  json::Array kept;
  if (ips == nullptr) return kept;
  // Taken as an array without a check, so the caller must pass an array or null.
  const json::Array& elements = ips->as_array();
  // The limit counts elements looked at, not entries kept: with two unusable ones among the first
  // six, four are kept even if more follow.
  for (std::size_t i = 0; i < elements.size() && i < 6; ++i) {
    if (!elements[i].is_object()) continue;
    std::string address = canonical_ip_text(elements[i].get("ip"), false);
    std::string service = member_text(&elements[i], "service", 40);
    if (address.empty() || service.empty()) continue;
    kept.emplace_back(json::Object{{"service", std::move(service)}, {"ip", std::move(address)}});
  }
  return kept;
}

// The result takes one of two forms. With a valid IPv6 address it may name the service that
// answered; without one it may list the failed attempts.
json::Value evaluate_ipv6(const json::Value* ipv6) {
  const std::string echo_one = sys::check_host("echo_v6_a");
  const std::string echo_two = sys::check_host("echo_v6_b");
  const std::string echo_three = sys::check_host("echo_v6_c");
  std::string ip = canonical_ip_text(ipv6 == nullptr ? nullptr : ipv6->get("ip"), true);
  json::Object out{{"ip", ip}};
  if (ip.empty()) {
    json::Array attempts;
    const json::Value* listed = ipv6 == nullptr ? nullptr : member_of_kind(*ipv6, "attempts", json::Kind::Array);
    if (listed != nullptr) {
      static constexpr std::array<std::string_view, 4> kReasons = {"address", "timeout", "network", "http"};
      for (const json::Value& attempt : listed->as_array()) {
        if (!attempt.is_object()) continue;
        const std::string* service = exact_text(attempt, "service");
        const std::string* reason = exact_text(attempt, "reason");
        if (service == nullptr || reason == nullptr) continue;
        // Service and reason must match the known names exactly, so no free text from the page
        // gets into the attempts.
        if (*service != echo_one && *service != echo_two && *service != echo_three) continue;
        if (std::find(kReasons.begin(), kReasons.end(), *reason) == kReasons.end()) continue;
        attempts.emplace_back(json::Object{{"service", *service}, {"reason", *reason}});
      }
    }
    // The key is left out, rather than set to an empty list, when no attempt qualifies.
    if (!attempts.empty()) out.push_back("attempts", std::move(attempts));
  } else if (const std::string* service = ipv6 == nullptr ? nullptr : exact_text(*ipv6, "service");
             service != nullptr && (*service == echo_two || *service == echo_three)) {
    // Only the second and third echo service are named. An answer from the first, or from an
    // unknown name, leaves the key out.
    out.push_back("service", *service);
  }
  return out;
}

json::Value evaluate_webrtc(const json::Value* webrtc) {
  // Static because `page` may refer to it. With no webrtc object the result is supported, not
  // complete, not timed out and without candidates.
  static const json::Value kEmpty = json::Object{};
  const json::Value& page = webrtc == nullptr ? kEmpty : *webrtc;
  const json::Value* listed = member_of_kind(page, "candidates", json::Kind::Array);
  json::Array candidates;
  // Stays true only if the list exists, has at most 24 elements and loses none of them below. A
  // list of 25 is cut, so it can never count as complete.
  bool every_one_kept = listed != nullptr && listed->as_array().size() <= 24;
  if (listed != nullptr) {
    const json::Array& elements = listed->as_array();
    for (std::size_t i = 0; i < elements.size() && i < 24; ++i) {
      if (!elements[i].is_object()) {
        every_one_kept = false;
        continue;
      }
      // The cut comes before the name test, so a name that loses its ".local" ending at 80
      // characters is then read as an address.
      std::string address = member_text(&elements[i], "address", 80);
      // A multicast DNS name stands for a hidden local address; it is kept as the page saw it.
      const bool mdns_name = text::code_point_count(address) >= 6 && address.ends_with(".local");
      if (!mdns_name) {
        const json::Value cut(address);
        address = canonical_ip_text(&cut, false);
      }
      if (address.empty()) {
        every_one_kept = false;
        continue;
      }
      candidates.emplace_back(
          json::Object{{"address", std::move(address)}, {"type", member_text(&elements[i], "type", 8)}});
    }
  }
  const json::Value* supported = page.get("supported");
  const json::Value* complete = page.get("complete");
  const json::Value* timed_out = page.get("timed_out");
  // Only a JSON true counts; the number 1 or the text "true" does not.
  auto exactly_true = [](const json::Value* v) { return v != nullptr && v->is_bool() && v->as_bool(); };
  // The defaults differ: a missing "supported" means yes, and any truthy value will do, while the
  // page's "complete" is overruled as soon as one candidate was dropped.
  return json::Object{{"supported", supported == nullptr || supported->truthy()},
                      {"complete", exactly_true(complete) && every_one_kept},
                      {"timed_out", exactly_true(timed_out)},
                      {"candidates", std::move(candidates)}};
}

}  // namespace

// Gives an empty string for text that is no address, and for IPv4 when `v6_only` is set. Callers
// treat empty as "no address".
std::string canonical_ip_text(const json::Value* value, bool v6_only) {
  const std::string shown = text::py_str_optional(value);
  const std::optional<text::IpAddress> address = read_ip_text(text::trim_space(shown));
  if (!address || (v6_only && !address->v6)) return {};
  return canonical_ip_text(*address);
}

std::vector<std::string> unique_public_ips(const json::Value* value) {
  std::vector<std::string> kept;
  if (value == nullptr || !value->is_array()) return kept;
  for (const json::Value& element : value->as_array()) {
    const std::optional<text::IpAddress> address = read_ip_text(text::py_str(element));
    // A multicast address is dropped even when is_global_ip accepts it. The text is not trimmed
    // here, unlike in canonical_ip_text.
    if (!address || !is_global_ip(*address) || is_multicast(*address)) continue;
    std::string shown = canonical_ip_text(*address);
    // Duplicates are compared in canonical form, so two spellings of one address count once, and
    // the first appearance sets the order.
    if (std::find(kept.begin(), kept.end(), shown) == kept.end()) kept.push_back(std::move(shown));
  }
  return kept;
}

json::Value evaluate_webrtc_and_ipv6(const json::Value& report) {
  const json::Value* ipv6 = member_of_kind(report, "ipv6", json::Kind::Object);
  const json::Value* webrtc = member_of_kind(report, "webrtc", json::Kind::Object);
  json::Array dns_ips, dnscheck_ips;
  // The raw member can be passed on because unique_public_ips itself returns an empty list for
  // null or a non-array.
  for (std::string& ip : unique_public_ips(report.get("dns_ips"))) dns_ips.emplace_back(std::move(ip));
  for (std::string& ip : unique_public_ips(report.get("dnscheck_ips"))) dnscheck_ips.emplace_back(std::move(ip));
  return json::Object{{"ips", evaluate_ips(member_of_kind(report, "ips", json::Kind::Array))},
                      {"ipv6", evaluate_ipv6(ipv6)},
                      {"dns_ips", std::move(dns_ips)},
                      {"dnscheck_ips", std::move(dnscheck_ips)},
                      {"webrtc", evaluate_webrtc(webrtc)}};
}

}  // namespace tarvel::checks
