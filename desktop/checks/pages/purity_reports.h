// What the IP-purity service and the fraud-score page say of an exit address, turned into
// the report items `purity`, `nature` and `blacklist` and one summary object. Pure text
// processing: no network, no state.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json/value.h"

namespace tarvel::checks {

inline constexpr std::string_view kUnreadableAnswer = "回答无法识别";
inline constexpr std::string_view kNoFraudScore = "没有给出风险分，可能已达每日查询上限";

struct PurityAnswer {
  std::string ip;
  std::optional<std::uint32_t> score;  // 0 to 100
  std::optional<bool> residential;
  std::optional<bool> broadcast;
};

struct FraudScoreAnswer {
  std::string risk;  // ASCII lower case, possibly empty
  std::vector<std::pair<std::string, bool>> blacklists;  // (name, listed), in the blacklist table's order
  std::vector<std::pair<std::string, bool>> flags;       // (marker name, set), in the marker table's order
  std::uint32_t score = 0;                               // 0 to 100
};

// Each service's outcome: its answer or a failure text.
using PurityOutcome = std::expected<PurityAnswer, std::string>;
using FraudScoreOutcome = std::expected<FraudScoreAnswer, std::string>;

struct PurityReports {
  json::Value purity;  // {score, source, risk, scamalytics_score, ippure_score, residential, broadcast, flags, blacklists}
  json::Array items;   // purity, nature, blacklist
};

// A status-200 body of the purity service; "回答无法识别" unless it is a JSON object that
// knows the score, the residential or the broadcast value.
PurityOutcome read_purity_answer(std::string_view body);

// The trimmed value of the first `"key":"...` in the text, or nothing.
std::optional<std::string> json_string_field(std::string_view text, std::string_view key);

// The fraud-score page's score, risk word, blacklist and marker rows; without a score
// "没有给出风险分，可能已达每日查询上限".
FraudScoreOutcome read_fraud_score_page(std::string_view text);

PurityReports parse_purity_reports(const FraudScoreOutcome& fraud, const PurityOutcome& purity);

}  // namespace tarvel::checks
