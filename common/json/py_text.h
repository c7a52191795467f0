// JSON text byte for byte as Python 3's json.dumps writes it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/json/value.h"

namespace tarvel::json {

struct PyJsonOptions {
  std::optional<std::size_t> indent;                             // spaces per level; absent: one line
  std::optional<std::pair<std::string, std::string>> separators;  // (item, key)
  bool ensure_ascii = false;
  bool sort_keys = false;
};

std::string py_json_dumps(const Value& value, const PyJsonOptions& options);

// Appends one string with its quotation marks and escapes.
void py_json_string(std::string& out, std::string_view text, bool ensure_ascii);

// A double as Python's repr writes it, with json.dumps' words for the non-finite values.
std::string py_float_text(double x);
void append_py_float_text(std::string& out, double x);

// Decimal text of the integer kinds.
void append_integer_text(std::string& out, const Value& integer);

}  // namespace tarvel::json
