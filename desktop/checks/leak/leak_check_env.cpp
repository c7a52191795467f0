/*
 * Carries the leak checks' requests, address lookups and pauses to the check transport and to the
 * default functions. leak_check_env() picks the environment installed on the calling thread or
 * else one shared object, and the scoped guard swaps that thread's slot. The JSON fetch takes a
 * response through status, byte-order mark, UTF-8 and parsing in that order, and the first failure
 * becomes the error.
 */
#include "desktop/checks/leak/leak_check_env.h"

#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "common/json/reader.h"
#include "desktop/checks/leak/dns_leak_test.h"
#include "desktop/checks/leak/ip_details.h"
#include "desktop/checks/leak/ipv6_probes.h"

namespace tarvel::checks {

namespace {

constexpr std::uint64_t kJsonLimit = 256000;

// Returned by reference so that the guard can exchange and restore it. A new thread starts with an
// empty slot and so gets the default environment.
std::shared_ptr<LeakCheckEnv>& thread_slot() {
  thread_local std::shared_ptr<LeakCheckEnv> slot;
  return slot;
}

}  // namespace

// Python's strict UTF-8 decoder's complaint about the first bad sequence, if any.
std::optional<std::string> utf8_fault(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    std::size_t need = 0;
    // Bounds for the second byte, narrowed for four lead bytes: 0xE0 and 0xF0 to refuse overlong
    // forms, 0xED to refuse surrogates, 0xF4 to stay within U+10FFFF.
    unsigned char low = 0x80, high = 0xBF;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      if (c == 0xE0) low = 0xA0;
      if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      if (c == 0xF0) low = 0x90;
      if (c == 0xF4) high = 0x8F;
    } else {
      // Stray continuation bytes, 0xC0, 0xC1 and bytes above 0xF4 cannot start a sequence.
      return fmt::format("invalid utf-8 sequence of 1 bytes from index {}", i);
    }
    std::size_t j = 1;
    for (; j <= need; ++j) {
      // The letter a followed by E4 B8 ends one byte short and is "incomplete" from index 1. E0 80
      // instead fails at j = 1, because 0x80 is below 0xA0, and is "invalid" with a length of 1.
      if (i + j >= text.size()) return fmt::format("incomplete utf-8 byte sequence from index {}", i);
      auto next = static_cast<unsigned char>(text[i + j]);
      unsigned char lo = j == 1 ? low : 0x80, hi = j == 1 ? high : 0xBF;
      if (next < lo || next > hi) return fmt::format("invalid utf-8 sequence of {} bytes from index {}", j, i);
    }
    i += need + 1;
  }
  return std::nullopt;
}


std::expected<ProbeResponse, ProbeError> LeakCheckEnv::request(const std::optional<ProxyEndpoint>& proxy,
                                                               const std::string& host, const std::string& path,
                                                               const ProbeRequest& request) {
  return check_transport()->request(proxy, host, path, request);
}

std::expected<json::Value, ProbeError> LeakCheckEnv::env_get_json(const std::optional<ProxyEndpoint>& proxy,
                                                              const std::string& host, const std::string& path,
                                                              double timeout) {
  return default_get_json(proxy, host, path, timeout);
}

std::expected<json::Value, ProbeError> default_get_json(const std::optional<ProxyEndpoint>& proxy, const std::string& host,
                                                        const std::string& path, double timeout) {
  ProbeRequest request;
  request.method = "GET";
  request.accept = "application/json";
  request.max_bytes = kJsonLimit;
  request.timeout = timeout;
  auto response = check_transport()->request(proxy, host, path, request);
  if (!response) return std::unexpected(response.error());
  if (response->status != 200) return std::unexpected(ProbeError::message(fmt::format("{} 返回 HTTP {}", host, response->status)));
  std::string_view body = response->body;
  // Dropped before the UTF-8 check, so an index in the fault text counts from the byte after the
  // mark.
  if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
  if (auto fault = utf8_fault(body)) return std::unexpected(ProbeError::message(std::move(*fault)));
  auto parsed = json::parse_json_text(body);
  if (!parsed) return std::unexpected(ProbeError::message(parsed.error().message()));
  return std::move(*parsed);
}

std::expected<std::optional<json::Value>, ProbeError> LeakCheckEnv::ip_details(
    const std::optional<ProxyEndpoint>& proxy, const std::optional<std::string>& ip) {
  return cached_ip_details(proxy, ip);
}

std::expected<json::Value, ProbeError> LeakCheckEnv::start_dns_leak_test(const std::optional<ProxyEndpoint>& proxy) {
  return default_start_dns_leak_test(proxy);
}

std::expected<json::Array, ProbeError> LeakCheckEnv::fetch_dns_leak_results(const std::optional<ProxyEndpoint>& proxy,
                                                                            const std::string& test_id) {
  return default_fetch_dns_leak_results(proxy, test_id);
}

std::string LeakCheckEnv::lookup_ip_json(const std::optional<ProxyEndpoint>& proxy, const std::string& host) {
  return default_lookup_ip_json(proxy, host);
}

void LeakCheckEnv::sleep(double seconds) {
  // NaN compares false with everything, so `seconds < 0` alone would let it through.
  if (std::isnan(seconds) || seconds < 0) seconds = 0;
  check_transport()->sleep(seconds);
}

std::shared_ptr<LeakCheckEnv> leak_check_env() {
  // A null pointer in the slot counts as nothing installed. The result shares ownership, so a
  // caller may go on using the environment after the guard that installed it has ended.
  if (const auto& installed = thread_slot()) return installed;
  static const std::shared_ptr<LeakCheckEnv> fallback = std::make_shared<LeakCheckEnv>();
  return fallback;
}

// Guards may nest, but must end in reverse order and on the thread that made them, as each one
// writes its saved value into the current thread's slot.
ScopedLeakCheckEnv::ScopedLeakCheckEnv(std::shared_ptr<LeakCheckEnv> env)
    : previous_(std::exchange(thread_slot(), std::move(env))) {}

ScopedLeakCheckEnv::~ScopedLeakCheckEnv() { thread_slot() = std::move(previous_); }

}  // namespace tarvel::checks
