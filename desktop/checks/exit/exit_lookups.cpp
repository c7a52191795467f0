/*
 * Asks outside services, one after another, which address a path leaves from and which country
 * that address lies in. Both exit lookups start with fetch_cdn_trace and fall back to JSON
 * services. lookup_exit_geo stops at the first readable address, while lookup_exit_ip carries a
 * checked address from one service to the next until a country is found. query_chrome_country asks
 * a separate source for the country alone, and lookup_ip_location starts from a known address
 * instead of looking for one. Failures come back as values: an error, an errors member or an empty
 * object.
 */
#include "desktop/checks/exit/exit_lookups.h"

#include <fmt/format.h>

#include "common/json/reader.h"
#include "common/sys/outside_endpoints.h"
#include "common/text/lines.h"
#include "common/text/unicode.h"
#include "desktop/checks/exit/address_checks.h"
#include "desktop/checks/leak/leak_check_env.h"
#include "desktop/checks/leak/report_texts.h"
#include "desktop/settings/service_catalog.h"
#include "tarvel/build_values.h"

namespace tarvel::checks {

namespace {

constexpr std::string_view kNoExit = "无法取得出口 IP，请确认所选路径可以联网。";

ProbeRequest json_request(std::uint64_t max_bytes, double timeout) {
  ProbeRequest request;
  request.method = "GET";
  request.accept = "application/json";
  request.max_bytes = max_bytes;
  request.timeout = timeout;
  return request;
}

// The first `count` characters (scalar values) of valid UTF-8 text.
std::string first_chars(std::string_view text, std::size_t count) {
  // i always rests on the first byte of a character or at the end of the text, so the cut never
  // splits a character. With count 2, "JPN" stops at i = 2 and gives "JP"; text shorter than count
  // comes back whole.
  std::size_t i = 0;
  for (std::size_t taken = 0; i < text.size() && taken < count; ++taken) {
    // Steps over the lead byte; the loop below then skips continuation bytes, the ones of the form
    // 10xxxxxx, so a three-byte character counts as one.
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return std::string(text.substr(0, i));
}

// A missing member and one of another type both give null, so callers need a single test. The
// pointer refers into object and must not outlive it.
const json::Value* string_member(const json::Value& object, std::string_view key) {
  const json::Value* v = object.get(key);
  return v != nullptr && v->is_string() ? v : nullptr;
}

// IPv6 multicast starts with the byte ff; IPv4 multicast has a first byte from 224 to 239, both
// ends included.
bool is_multicast(const text::IpAddress& address) {
  return address.v6 ? address.bytes[0] == 0xff : address.bytes[0] >= 224 && address.bytes[0] <= 239;
}

}  // namespace

std::string_view geo_a_label() { return build_values::geo_a_label; }

// The key must match exactly, spaces included. The pointer refers into entries, so it lasts only
// as long as the trace stays alive and unchanged.
const std::string* CdnTrace::find(std::string_view key) const {
  for (const auto& [k, v] : entries) {
    if (k == key) return &v;
  }
  return nullptr;
}

CdnTrace parse_cdn_trace(std::string_view body) {
  CdnTrace trace;
  for (const std::string& line : text::split_lines(text::utf8_lossy(body))) {
    // Only the first "=" divides the line, so "key=a=b" gives the value "a=b". A line without one
    // is dropped.
    std::size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    std::string key = line.substr(0, equals);
    std::string value = line.substr(equals + 1);
    bool replaced = false;
    // A repeated key overwrites the earlier value but keeps its place, so keys stay unique and
    // find has one possible match.
    for (auto& entry : trace.entries) {
      if (entry.first == key) {
        entry.second = value;
        replaced = true;
      }
    }
    if (!replaced) trace.entries.emplace_back(std::move(key), std::move(value));
  }
  return trace;
}

std::expected<CdnTrace, ProbeError> fetch_cdn_trace(CheckTransport& transport, const std::optional<ProxyEndpoint>& proxy) {
  auto response = transport.request(proxy, sys::check_host("cdn_trace"), "/cdn-cgi/trace", json_request(4096, 8.0));
  // The transport error is passed on with its kind, which lookup_exit_ip needs to choose between
  // the error's own text and a general connection text.
  if (!response) return std::unexpected(response.error());
  if (response->status != 200) return std::unexpected(ProbeError::message(fmt::format("HTTP {}", response->status)));
  CdnTrace trace = parse_cdn_trace(response->body);
  trace.elapsed_ms = response->elapsed_ms;
  return trace;
}

std::expected<json::Value, ProbeError> lookup_exit_geo(CheckTransport& transport,
                                                       const std::optional<ProxyEndpoint>& proxy) {
  // A failed trace, or one without a readable address, is not reported: control falls through to
  // the services below.
  if (auto trace = fetch_cdn_trace(transport, proxy)) {
    const std::string* ip = trace->find("ip");
    if (ip != nullptr && !ip->empty()) {
      if (auto address = read_ip_text(*ip)) {
        const std::string* loc = trace->find("loc");
        const std::string* colo = trace->find("colo");
        // The trace's codes are shortened rather than checked: "JPN" becomes "JP" and "NRT1X"
        // becomes "NRT1". A missing line gives an empty string, so the four members are present
        // either way.
        return json::Object{{"ip", canonical_ip_text(*address)},
                            {"loc", loc ? first_chars(*loc, 2) : std::string()},
                            {"colo", colo ? first_chars(*colo, 4) : std::string()},
                            {"latency", json::Value(trace->elapsed_ms)}};
      }
    }
  }
  const std::pair<std::string, std::string_view> services[] = {{sys::check_host("echo_v4_a"), "/?format=json"},
                                                               {sys::check_host("geo_a"), "/geoip"}};
  // The array order is the order of asking, and the first answer with a readable address ends the
  // lookup. What went wrong with a skipped service is not kept.
  for (const auto& [host, path] : services) {
    auto response = transport.request(proxy, host, std::string(path), json_request(128000, 8.0));
    if (!response || response->status != 200) continue;
    auto parsed = json::parse_json_text(text::utf8_lossy(response->body));
    if (!parsed || !parsed->is_object()) continue;
    const json::Value* ip = parsed->get("ip");
    // The address may also be a JSON number: 16909060 is 1·2^24 + 2·2^16 + 3·2^8 + 4 and reads as
    // 1.2.3.4.
    auto address = ip == nullptr ? std::nullopt : read_ip_value(*ip);
    if (!address) continue;
    const json::Value* code = string_member(*parsed, "country_code");
    // An unlisted code does not cost the answer its address; loc is just left empty. The code is
    // looked up as it came, so a lower-case "us" is not found.
    bool known = code != nullptr && settings::chrome_probe_countries().contains(code->as_string());
    return json::Object{{"ip", canonical_ip_text(*address)},
                        {"loc", known ? code->as_string() : std::string()},
                        {"colo", ""},
                        {"latency", json::Value(response->elapsed_ms)}};
  }
  return std::unexpected(ProbeError::message(std::string(kNoExit)));
}

std::expected<json::Value, std::string> lookup_exit_geo_default(const std::optional<ProxyEndpoint>& proxy) {
  auto transport = check_transport();
  auto found = lookup_exit_geo(*transport, proxy);
  if (!found) return std::unexpected(probe_error_message(found.error()).text);
  return std::move(*found);
}

// Two pieces of state run through the whole lookup: ip, set once from a checked answer and never
// replaced, and country, whose arrival ends the search. Either may come from a different service,
// hence the separate source members.
json::Value lookup_exit_ip(CheckTransport& transport, const std::optional<ProxyEndpoint>& proxy) {
  std::string ip, ip_source, country, country_source;
  std::vector<std::string> failures;
  auto fail = [&](std::string_view label, std::string_view text) { failures.push_back(fmt::format("{}：{}", label, text)); };

  if (auto trace = fetch_cdn_trace(transport, proxy); !trace) {
    // An error of kind Message carries a text fit for the report; the other kinds get a general
    // "cannot connect" text naming the service.
    if (trace.error().kind == ProbeError::Kind::Message) fail(kTraceLabel, trace.error().text);
    else failures.push_back(fmt::format("无法通过该链路连接 {}", kTraceLabel));
  } else {
    const std::string* trace_ip = trace->find("ip");
    auto checked = check_public_ip_value(trace_ip ? *trace_ip : std::string());
    if (!checked) {
      fail(kTraceLabel, checked.error().text);
    } else {
      // The address is stored before the country is judged. With loc=USA the country is refused,
      // but the services below are still asked about this address.
      ip = *checked;
      ip_source = kTraceLabel;
      const std::string* loc = trace->find("loc");
      auto code = check_country_code_value(loc ? std::optional<std::string_view>(*loc) : std::nullopt);
      if (code) {
        country = *code;
        country_source = kTraceLabel;
      } else {
        fail(kTraceLabel, code.error().text);
      }
    }
  }

  struct Service {
    std::string_view label;
    std::string host;
    bool geo_a;
  };
  const Service services[] = {{geo_a_label(), sys::check_host("geo_a"), true},
                              {kGeoBLabel, sys::check_host("geo_b"), false}};
  for (const Service& service : services) {
    // Tested before asking, so a trace that gave both address and country causes no further
    // request.
    if (!country.empty()) break;
    // With an address in hand the service is asked about that address; without one the path names
    // none, and the address in the answer is taken as the exit.
    std::string path = service.geo_a ? (ip.empty() ? "/geoip" : "/geoip/" + ip)
                                     : (ip.empty() ? "/json" : fmt::format("/{}/json", ip));
    auto response = transport.request(proxy, service.host, path, json_request(8192, 4.0));
    if (!response) {
      if (response.error().kind == ProbeError::Kind::Message) fail(service.label, response.error().text);
      else failures.push_back(fmt::format("无法通过该链路连接 {}", service.label));
      continue;
    }
    if (response->status != 200) {
      fail(service.label, fmt::format("HTTP {}", response->status));
      continue;
    }
    auto parsed = json::parse_json_text(text::utf8_lossy(response->body));
    if (!parsed) {
      fail(service.label, parsed.error().message());
      continue;
    }
    // Here the address must be a JSON string: {"ip":7} is refused, although lookup_exit_geo would
    // try to read a number.
    const json::Value* answer_ip = parsed->is_object() ? string_member(*parsed, "ip") : nullptr;
    if (answer_ip == nullptr) {
      fail(service.label, "未返回有效公网 IP");
      continue;
    }
    auto checked = check_public_ip_value(answer_ip->as_string());
    if (!checked) {
      fail(service.label, checked.error().text);
      continue;
    }
    // Keeps the report about a single address: a country given for another address would otherwise
    // be paired with the one already found.
    if (!ip.empty() && ip != *checked) {
      fail(service.label, "返回的 IP 与查询地址不同");
      continue;
    }
    // Done before the country is checked, so a service with a good address but no usable country
    // still gives the next service an address to ask about.
    if (ip.empty()) {
      ip = *checked;
      ip_source = service.label;
    }
    const json::Value* code = string_member(*parsed, service.geo_a ? "country_code" : "country");
    auto country_code =
        check_country_code_value(code ? std::optional<std::string_view>(code->as_string()) : std::nullopt);
    if (country_code) {
      country = *country_code;
      country_source = service.label;
    } else {
      fail(service.label, country_code.error().text);
    }
  }

  json::Object errors;
  // Failures are reported only when no country was found; if a later service succeeded, errors
  // stays an empty object. The address may be filled in even when errors is not.
  if (country.empty()) {
    std::string joined;
    for (std::size_t i = 0; i < failures.size(); ++i) {
      if (i > 0) joined.append("；");
      joined.append(failures[i]);
    }
    errors.push_back("exit", json::Value(std::move(joined)));
  }
  return json::Object{{"ip", ip},
                      {"exit_country", country},
                      {"exit_ip_source", ip_source},
                      {"exit_country_source", country_source},
                      {"errors", json::Value(std::move(errors))}};
}

std::expected<std::string, ProbeError> query_chrome_country(CheckTransport& transport,
                                                            const std::optional<ProxyEndpoint>& proxy) {
  auto attempt = [&]() -> std::expected<std::string, ProbeError> {
    auto answer = transport.chrome_variations_country(proxy);
    if (!answer) return std::unexpected(answer.error());
    if (answer->status != 200) return std::unexpected(ProbeError::message(fmt::format("HTTP {}", answer->status)));
    return check_country_code_value(answer->country ? std::optional<std::string_view>(*answer->country) : std::nullopt);
  };
  auto first = attempt();
  if (first) return first;
  // Only faults of the connection are worth a second try. A refused status or an unusable country
  // is an answer, so it is returned at once. The second result stands whatever it is, even when it
  // fails differently from the first.
  switch (first.error().kind) {
    case ProbeError::Kind::Timeout:
    case ProbeError::Kind::ConnectionReset:
    case ProbeError::Kind::ConnectionRefused: return attempt();
    default: return first;
  }
}

json::Value lookup_ip_location(const std::optional<ProxyEndpoint>& proxy, const std::string& address) {
  if (!proxy) return json::Object{};
  auto queried = read_ip_text(address);
  // These tests come before the request, so private, loopback, multicast and unreadable addresses
  // never reach the service.
  if (!queried || !is_global_ip(*queried) || is_multicast(*queried)) return json::Object{};
  // The canonical spelling goes into the path, so differently written forms of one address make
  // the same request.
  std::string canonical = canonical_ip_text(*queried);
  auto answer = leak_check_env()->env_get_json(proxy, sys::check_host("geo_a"), "/geoip/" + canonical, 8.0);
  if (!answer || !answer->is_object()) return json::Object{};
  const json::Value* ip = answer->get("ip");
  auto answered = ip == nullptr ? std::nullopt : read_ip_value(*ip);
  // Compared as family and bytes, not as text, so another spelling of the same address passes
  // while an answer about a different address is dropped.
  if (!answered || answered->v6 != queried->v6 || answered->bytes != queried->bytes) return json::Object{};
  std::string code = text::py_upper(truthy_text(answer->get("country_code")));
  std::string country = country_name(code);
  // The service's own country name is used only when country_name has none for the code.
  if (country.empty()) country = truthy_text(answer->get("country"));
  // Repeated names are joined once: the region Tokyo with the city Tokyo gives a single "Tokyo"
  // after the country.
  std::vector<std::string> parts =
      distinct_texts({country, truthy_text(answer->get("region")), truthy_text(answer->get("city"))});
  std::string location;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) location.append(" \xC2\xB7 ");
    location.append(parts[i]);
  }
  // The operator is the first truthy member in the listed order, so an isp of 0 is passed over in
  // favour of organization.
  return json::Object{{"country_code", code},
                      {"location", location},
                      {"operator", first_truthy(*answer, {"isp", "organization", "asn_organization"})}};
}

}  // namespace tarvel::checks
