// Compact JSON for texts other programs read (probe events, service frames): no spaces,
// "<", ">", "&", U+2028 and U+2029 escaped, numbers in their shortest form.
#pragma once

#include <string>
#include <string_view>

#include "common/json/value.h"

namespace tarvel::json {

struct CompactOptions {
  bool sort_keys = false;
};

std::string compact_json(const Value& value, const CompactOptions& options);
void append_compact_json(std::string& out, const Value& value, const CompactOptions& options);
void append_compact_string(std::string& out, std::string_view text);

// Shortest text of a double: plain decimals, exponent form below 1e-6 and from 1e21 on
// (1e+21, 1e-07 written 1e-7); non-finite values are written as null.
void append_compact_float(std::string& out, double x);

}  // namespace tarvel::json
