/*
 * Asks outside services about one address and brings their differently named JSON fields into one
 * common object. A cached call with an address searches a mutex-guarded list first; on a miss the
 * services are tried in turn and the first usable answer wins. The lock is not held while a
 * request runs, so two threads may look up the same address at once, and the later store replaces
 * the earlier. Calls without an address go past the cache.
 */
#include "desktop/checks/leak/ip_details.h"

#include <list>
#include <mutex>

#include <fmt/format.h>

#include "common/sys/app_clock.h"
#include "common/sys/outside_endpoints.h"
#include "common/text/regex.h"
#include "common/text/py_str.h"
#include "common/text/unicode.h"
#include "desktop/checks/leak/leak_check_env.h"
#include "desktop/checks/leak/report_texts.h"

namespace tarvel::checks {

namespace {

constexpr std::size_t kCacheEntries = 128;
constexpr double kCacheSeconds = 300.0;
constexpr double kLookupTimeout = 3.5;

struct CacheEntry {
  std::string key;
  json::Value details;
  double expires = 0;
};

struct IpDetailsCache {
  // Guards `entries` and `clock` alike.
  std::mutex mutex;
  std::list<CacheEntry> entries;  // least recently stored or used first
  std::function<double()> clock = [] { return sys::monotonic_seconds(); };
};

// Never destroyed: detached job threads may still look up at exit.
IpDetailsCache& cache() {
  static auto* made = new IpDetailsCache();
  return *made;
}

// Copies the clock out under the lock and calls it after the release: the mutex is not recursive,
// so a clock that itself touched the cache would otherwise lock it twice.
double cache_now() {
  std::function<double()> clock;
  {
    std::lock_guard lock(cache().mutex);
    clock = cache().clock;
  }
  return clock();
}

// The route is part of the key, so an answer fetched through one proxy is not given out for
// another. Host `p`, port 8080 and address `a` make "p:8080", a line feed and `a`. The address
// goes in as written, so two spellings of one IPv6 address take two entries.
std::string cache_key(const std::optional<ProxyEndpoint>& proxy, const std::string& ip) {
  std::string key = proxy ? fmt::format("{}:{}", proxy->host, proxy->port) : std::string("-");
  key += '\n';
  key += ip;
  return key;
}

bool same_address(const text::IpAddress& a, const text::IpAddress& b) { return a.v6 == b.v6 && a.bytes == b.bytes; }

enum class Source { GeoA, GeoB, IpLeak };

// The answer in the common form, or none when this source's answer is unusable.
std::optional<json::Value> map_answer(Source source, const json::Value& answer, const std::optional<text::IpAddress>& target) {
  if (!answer.is_object()) return std::nullopt;
  const json::Value* ip = answer.get("ip");
  if (ip == nullptr) return std::nullopt;
  auto address = read_ip_value(*ip);
  if (!address) return std::nullopt;
  // An answer about another address than the one asked for is dropped. Comparing family and bytes
  // still accepts a different spelling of the same address.
  if (target && !same_address(*address, *target)) return std::nullopt;
  std::string ip_text = canonical_ip_text(*address);
  const json::Value* bogon = answer.get("bogon");
  // The empty country and AS number also keep this result out of the cache, which stores only
  // details that have both.
  if (bogon != nullptr && bogon->truthy()) {
    return json::Value(json::Object{{"ip", ip_text}, {"private", true}, {"country", ""}, {"city", ""}, {"asn", ""}, {"org", ""}});
  }
  std::string asn;
  json::Value org;
  const json::Value* country = nullptr;
  switch (source) {
    case Source::GeoB: {
      const json::Value* org_value = answer.get("org");
      std::string org_text;
      if (org_value != nullptr) {
        // An `org` of the wrong type discards the whole answer and the next service is asked,
        // while a missing one merely leaves number and name empty.
        if (!org_value->is_string()) return std::nullopt;
        org_text = org_value->as_string();
      }
      auto [number, name] = split_asn_org(org_text);
      asn = std::move(number);
      org = json::Value(std::move(name));
      country = answer.get("country");
      break;
    }
    case Source::GeoA:
      asn = as_number_text(answer.get("asn"));
      org = first_truthy(answer, {"asn_organization", "isp"});
      country = answer.get("country_code");
      break;
    case Source::IpLeak:
      asn = as_number_text(answer.get("as_number"));
      org = first_truthy(answer, {"isp_name"});
      country = answer.get("country_code");
      break;
  }
  json::Object out;
  out.push_back("ip", json::Value(std::move(ip_text)));
  out.push_back("country", json::Value(country != nullptr && country->is_string() ? text::py_upper(country->as_string()) : std::string()));
  out.push_back("city", first_truthy(answer, {"city", "city_name"}));
  out.push_back("region", first_truthy(answer, {"region", "region_name"}));
  out.push_back("district", first_truthy(answer, {"district"}));
  out.push_back("asn", json::Value(std::move(asn)));
  out.push_back("org", org.truthy() ? std::move(org) : json::Value(""));
  return json::Value(std::move(out));
}

}  // namespace

std::string as_number_text(const json::Value* value) {
  if (value == nullptr) return {};
  std::string text = text::py_str(*value);
  if (text.empty()) return {};
  // The number 64500 becomes "AS64500". A sign, a decimal point or a prefix already in the text
  // makes the result empty.
  for (char c : text) {
    if (c < '0' || c > '9') return {};
  }
  return "AS" + text;
}

std::pair<std::string, std::string> split_asn_org(std::string_view text) {
  // White space and "." as Python's re reads them in a text pattern: \x1c to \x1f count as
  // space, and only a line feed ends a line.
  static const text::Regex pattern = text::Regex::must(
      R"(\A(AS\d+)[\t\n\x0b\f\r\x1c-\x1f \x{85}\x{a0}\x{1680}\x{2000}-\x{200a}\x{2028}\x{2029}\x{202f}\x{205f}\x{3000}]*([^\n]*))");
  // "AS64500 Example Net" gives ("AS64500", "Example Net"), and "AS64500" alone gives an empty
  // second part.
  auto match = pattern.search(text);
  if (!match) return {std::string(), std::string(text)};
  return {std::string(match->group(1).value_or("")), std::string(match->group(2).value_or(""))};
}

std::expected<std::optional<json::Value>, ProbeError> lookup_ip_details(const std::optional<ProxyEndpoint>& proxy,
                                                                        const std::optional<std::string>& ip) {
  std::optional<text::IpAddress> target;
  if (ip) {
    target = read_ip_text(*ip);
    if (!target) return std::unexpected(ProbeError::message(fmt::format("'{}' does not appear to be an IPv4 or IPv6 address", *ip)));
  }
  struct Ask {
    Source source;
    std::string host;
    std::string path;
  };
  std::vector<Ask> asks;
  if (target) {
    std::string standard = canonical_ip_text(*target);
    asks.push_back({Source::GeoA, sys::check_host("geo_a"), "/geoip/" + standard});
    asks.push_back({Source::IpLeak, sys::check_host("ip_leak"), "/json/" + standard});
  } else {
    asks.push_back({Source::GeoB, sys::check_host("geo_b"), "/json"});
    asks.push_back({Source::GeoA, sys::check_host("geo_a"), "/geoip"});
  }
  for (const Ask& ask : asks) {
    auto answer = default_get_json(proxy, ask.host, ask.path, kLookupTimeout);
    // A failed request is not reported to the caller; it only moves the loop on. The one error
    // this function returns is for an address it cannot read.
    if (!answer) continue;
    if (auto mapped = map_answer(ask.source, *answer, target)) return mapped;
  }
  // With a target the result is never empty, at worst just its `ip`. Without one, an empty
  // optional means that the exit stayed unknown.
  if (target) return json::Value(json::Object{{"ip", canonical_ip_text(*target)}});
  return std::optional<json::Value>();
}

std::expected<std::optional<json::Value>, ProbeError> cached_ip_details(const std::optional<ProxyEndpoint>& proxy,
                                                                        const std::optional<std::string>& ip) {
  if (!ip) return lookup_ip_details(proxy, ip);
  std::string key = cache_key(proxy, *ip);
  double now = cache_now();
  {
    IpDetailsCache& c = cache();
    std::lock_guard lock(c.mutex);
    for (auto it = c.entries.begin(); it != c.entries.end(); ++it) {
      if (it->key != key) continue;
      // A hit moves to the back, so the front stays the next to be evicted, but its expiry is not
      // extended: an entry stored at 1000 lapses at 1300 however often it is read.
      if (it->expires > now) {
        c.entries.splice(c.entries.end(), c.entries, it);
        return std::optional<json::Value>(c.entries.back().details);
      }
      // Keys are unique in the list, so the search ends at the first match. A lapsed entry stays
      // until a new store replaces it or it is evicted.
      break;
    }
  }
  auto result = lookup_ip_details(proxy, ip);
  if (!result || !*result) return result;
  const json::Value& details = **result;
  const json::Value* country = details.get("country");
  const json::Value* asn = details.get("asn");
  // Partial details are returned but not stored, so the next call asks the services again.
  if (country != nullptr && country->truthy() && asn != nullptr && asn->truthy()) {
    // Read again because the lookup may have taken seconds; the lifetime counts from the store,
    // not from the request.
    double stored = cache_now();
    IpDetailsCache& c = cache();
    std::lock_guard lock(c.mutex);
    // Another thread may have stored this key during the lookup, and removing it keeps keys
    // unique. Entries come one at a time, so dropping one from the front is enough to hold the
    // limit.
    c.entries.remove_if([&](const CacheEntry& e) { return e.key == key; });
    c.entries.push_back({key, details, stored + kCacheSeconds});
    if (c.entries.size() > kCacheEntries) c.entries.pop_front();
  }
  return result;
}

void set_ip_details_clock(std::function<double()> clock) {
  std::lock_guard lock(cache().mutex);
  cache().clock = std::move(clock);
}

}  // namespace tarvel::checks
