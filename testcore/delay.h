// The delay test of one proxy or group: one HTTP GET through it, timed to the reply's
// status line.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "testcore/outbound.h"

namespace tarvel::testcore {

// "204", "200-299", "200/204,301"; empty accepts every status.
using StatusRanges = std::vector<std::pair<int, int>>;
std::optional<StatusRanges> parse_expected_statuses(std::string_view text);

struct HttpUrl {
  std::string host;
  std::uint16_t port = 80;
  std::string path = "/";  // with the query
};
// http:// URLs only.
std::optional<HttpUrl> parse_http_url(std::string_view url);

struct DelayResult {
  enum class Outcome { Ok, Timeout, Failed, BadUrl } outcome = Outcome::Failed;
  std::uint64_t delay_ms = 0;
};

DelayResult measure_delay(const Outbounds& outbounds, std::string_view name, std::string_view url,
                          std::chrono::milliseconds timeout, const StatusRanges& expected);

}  // namespace tarvel::testcore
