// The failure of a YAML call. The desktop turns it into its own error value with the same
// code and message; the code decides whether a caller may try another reading of the text.
#pragma once

#include <string>
#include <string_view>

namespace tarvel::yaml {

enum class YamlErrorCode {
  internal_error,  // syntax and construction errors: multi-line text with position and snippet
  action_refused,  // the expansion limits: one line, no position
};

struct YamlError {
  YamlErrorCode code = YamlErrorCode::internal_error;
  std::string message;
};

constexpr std::string_view code_name(YamlErrorCode code) {
  return code == YamlErrorCode::action_refused ? "action_refused" : "internal_error";
}

}  // namespace tarvel::yaml
