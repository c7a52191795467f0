// The verdicts of a browser check's findings: each address the browser exposed against the
// route's expected exit and the user's real network, and the sections built from them.
// Pure computation on values the caller owns.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>

#include "common/json/value.h"

namespace tarvel::checks {

// Address text -> the details the probe run found for it (none: looked up, nothing known).
using DetailsCache = std::map<std::string, std::optional<json::Value>>;

struct Judgement {
  std::string verdict;
  std::string label;
};

struct SectionJudgement {
  json::Array rows;
  std::string verdict;
  std::string summary;
  std::string fix;
  // dns only, when it has rows.
  std::optional<json::Array> groups;
  bool attribution_only = false;
};

// A copy of the truthy cached details of exactly this text, else {ip}.
json::Value details_for_ip(const DetailsCache& cache, const std::string& ip);
json::Value with_ip(json::Value details, const std::string& ip);

bool same_network(const json::Value* a, const json::Value* b);
Judgement classify_exit_match(const json::Value& observed, const json::Value* real, const json::Value* expected);
std::string format_ip_location(const json::Value* description);
std::string worst_verdict(const json::Array& rows, const std::string& fallback);
// Copies of the rows whose verdict is "leak", in order.
json::Array leak_rows_of(const json::Array& rows);

SectionJudgement judge_ip_section(const json::Value& claims, const json::Value* real, const json::Value* expected,
                                  const DetailsCache& cache);
SectionJudgement judge_ipv6_section(const json::Value& claims, const json::Value* real, const json::Value* expected,
                                    const DetailsCache& cache, const std::optional<std::string>& route_ipv6);
SectionJudgement judge_webrtc_section(const json::Value& claims, const json::Value* real, const json::Value* expected,
                                      const DetailsCache& cache);

// (countries, organisations) of the records behind the rows.
std::pair<std::string, std::string> resolver_places(const json::Array& rows, const json::Array& records);
std::string resolver_categories_text(const json::Array& rows, const json::Array& records);
SectionJudgement judge_dns_section(const json::Array& records, const json::Value* real, const json::Value* expected,
                                   const std::string& dns_error);

// A WebRTC or page address that a leak check looks up: public addresses, the shared
// address space 100.64.0.0/10, and texts that are no address; never local ones.
bool is_judged_address(const std::string& address);

}  // namespace tarvel::checks
