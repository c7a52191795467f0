// The reference by which the page names a stored smart-routing rule it shows as a
// preset: SHA-256 of the rule's compact JSON text (stored member order, only the quote,
// the backslash and control characters escaped), as 64 lowercase hexadecimal digits.
#pragma once

#include <string>

#include "common/json/value.h"

namespace tarvel::api {

std::string builtin_ref(const json::Value& rule);
// The text the digest is taken over; numbers as Python writes them.
std::string builtin_ref_text(const json::Value& rule);

}  // namespace tarvel::api
