// The page's log viewer: the tails of the core's and the application's logs, or the
// application's lines of a few categories around a moment, as display lines with every
// secret hidden.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json/value.h"
#include "common/text/regex.h"
#include "desktop/settings/app_error.h"

namespace tarvel::core {

using settings::AppError;

// The redaction rules that the diagnostics subsystem owns; installed at start-up.
class RedactionRules {
 public:
  virtual ~RedactionRules() = default;
  virtual std::set<std::string> collect_secret_values(const json::Value& settings) = 0;
  virtual std::string redact_text(std::string_view text) = 0;
  virtual const text::Regex& private_key_pattern() = 0;
};

// Until the diagnostics subsystem installs its rules: the values under secret key names,
// no other redaction, and the PEM private-key block pattern.
std::shared_ptr<RedactionRules> stand_in_redaction_rules();

// Immutable once built from one settings document (build_log_redactor).
class LogRedactor {
 public:
  // The known secret values in the order they are tried, each with its whole-word mark.
  LogRedactor(std::shared_ptr<RedactionRules> rules, std::vector<std::pair<std::string, bool>> values)
      : rules_(std::move(rules)), values_(std::move(values)) {}
  std::string operator()(std::string_view text) const;
  const RedactionRules& rules() const { return *rules_; }

 private:
  std::shared_ptr<RedactionRules> rules_;
  std::vector<std::pair<std::string, bool>> values_;  // value, whole-word
};

// The document's secret values without empty ones, longest first (equal lengths in byte
// order); a value of at most four letters or digits is hidden only as a whole word.
LogRedactor build_log_redactor(std::shared_ptr<RedactionRules> rules, const json::Value& settings);

const text::Regex& app_line_pattern();

json::Array parse_log_lines(std::string_view text, const LogRedactor& redactor);
std::expected<json::Value, AppError> read_logs(std::string_view source, const LogRedactor& redactor);
std::expected<json::Value, AppError> read_event_logs(std::int64_t at, const LogRedactor& redactor);
std::expected<std::string, AppError> local_time_text(std::int64_t seconds);

// The `logs` query: {source, at} in the payload.
std::expected<json::Value, AppError> logs_query(const json::Value& payload, const LogRedactor& redactor);

}  // namespace tarvel::core
