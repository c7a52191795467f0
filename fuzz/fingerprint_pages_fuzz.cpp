#include <cstdint>
#include <string>
#include <string_view>

#include "common/text/unicode.h"
#include "desktop/checks/pages/fingerprint_page.h"
#include "desktop/checks/pages/purity_reports.h"

namespace {

bool is_verdict(const tarvel::json::Value* v) {
  if (v == nullptr || !v->is_string()) return false;
  const std::string& s = v->as_string();
  return s == "ok" || s == "warn" || s == "bad" || s == "unknown" || s == "info";
}

}  // namespace

// The fingerprint page, the purity answer and the fraud-score page come from outside
// services through a route: whatever their bytes, the reports keep their shape, scores stay
// within 0 to 100, and valid UTF-8 in gives valid UTF-8 out.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvel;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  bool valid = text::is_valid_utf8(text);

  json::Value page = checks::parse_fingerprint_page(text);
  const json::Value* items = page.get("items");
  if (items == nullptr || !items->is_array() || items->as_array().size() != 3) __builtin_trap();
  for (const auto& item : items->as_array()) {
    if (!is_verdict(item.get("verdict"))) __builtin_trap();
  }
  const json::Value* ip = page.get("ip");
  if (ip == nullptr || !ip->is_string() || (valid && !text::is_valid_utf8(ip->as_string()))) __builtin_trap();

  checks::PurityOutcome purity = checks::read_purity_answer(text);
  if (purity && purity->score && *purity->score > 100) __builtin_trap();
  if (purity && !purity->score && !purity->residential && !purity->broadcast) __builtin_trap();
  checks::FraudScoreOutcome fraud = checks::read_fraud_score_page(text);
  if (fraud && (fraud->score > 100 || fraud->blacklists.size() > 5 || fraud->flags.size() > 7)) __builtin_trap();

  checks::PurityReports reports = checks::parse_purity_reports(fraud, purity);
  if (reports.items.size() != 3) __builtin_trap();
  for (const auto& item : reports.items) {
    if (!is_verdict(item.get("verdict"))) __builtin_trap();
  }
  return 0;
}
