// The one JSON reader for every outside text: strict RFC 8259 with UTF-8 validation, a
// nesting limit, and positions in its messages as "... at line N column M".
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/json/value.h"

namespace tarvel::json {

struct ParseError {
  std::string reason;      // "trailing comma", "EOF while parsing a value", ...
  std::size_t line = 1;    // 1-based
  std::size_t column = 0;  // bytes into the line; 0 only before the first byte

  // The full message: reason, " at line N column M".
  std::string message() const;
};

// One step from the root to a nested value: an array index or an object key.
using PathStep = std::variant<std::size_t, std::string>;

// A key that occurred more than once in one object. The object keeps the key at its
// first position with the last value.
struct DuplicateKey {
  std::vector<PathStep> path;  // to the object holding the key
  std::string key;
  std::size_t offset = 0;  // bytes into the text, just after the repeated key's closing quote
};

struct ReadOptions {
  // Containers nested this deep are refused, the outermost counting as the first level.
  std::size_t max_depth = 128;
  // Keep every member of an object, repeated keys included, in document order; for readers
  // that resolve repeated or case-folded keys themselves.
  bool keep_duplicate_members = false;
  // Read the literal -0 as a signed zero rather than as unsigned 0, for texts where a
  // minus sign must keep a number from counting as unsigned.
  bool negative_zero_signed = false;
  // Read the first value only: whatever follows it, valid or not, is never looked at, as a
  // stream decoder reads one value off its input.
  bool first_value_only = false;
};

struct Document {
  Value value;
  std::vector<DuplicateKey> duplicates;
};

std::expected<Value, ParseError> parse_json_text(std::string_view text, const ReadOptions& options = {});
std::expected<Document, ParseError> parse_json_document(std::string_view text, const ReadOptions& options = {});

}  // namespace tarvel::json
