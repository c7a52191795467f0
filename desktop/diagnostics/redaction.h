// Hiding secrets before a text is shown, logged or stored: the secret values of the
// current settings are replaced by "<已隐藏>".
#pragma once

#include <set>
#include <string>
#include <string_view>

#include "common/json/value.h"

namespace tarvel::diagnostics {

inline constexpr std::string_view kHidden = "<已隐藏>";

// The texts of the document's secrets: node user names and every node member named as a
// secret, and each subscription's `url`.
std::set<std::string> collect_secret_values(const json::Value& settings);
// The text with every occurrence of those values replaced, longest values first.
std::string redact_with_settings(std::string_view text, const std::set<std::string>& secrets);

}  // namespace tarvel::diagnostics
