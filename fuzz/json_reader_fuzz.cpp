#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/json/compact.h"
#include "common/json/py_text.h"
#include "common/json/reader.h"

namespace {

// NaN never arises from the reader, so equality must hold after every round trip.
void expect_reads_back(const std::string& text, const tarvel::json::Value& value) {
  auto again = tarvel::json::parse_json_text(text);
  if (!again || !(*again == value)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvel::json;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto doc = parse_json_document(text);
  // Keeping repeated members changes what an object holds, never what text is accepted.
  auto every_member = parse_json_text(text, {.keep_duplicate_members = true});
  if (doc.has_value() != every_member.has_value()) __builtin_trap();
  if (!doc) {
    if (doc.error().message() != every_member.error().message()) __builtin_trap();
    return 0;
  }
  if (doc->duplicates.empty() && !(*every_member == doc->value)) __builtin_trap();
  // A lower nesting limit may refuse a document, never change one.
  auto shallow = parse_json_text(text, {.max_depth = 3});
  if (shallow && !(*shallow == doc->value)) __builtin_trap();
  // What the reader accepts must be written by every writer and read back to the same value.
  using Separators = std::pair<std::string, std::string>;
  static const PyJsonOptions kWriterOptions[] = {
      {.indent = std::nullopt, .separators = std::nullopt, .ensure_ascii = false, .sort_keys = false},
      {.indent = 2, .separators = std::nullopt, .ensure_ascii = true, .sort_keys = true},
      {.indent = 0, .separators = Separators{",", ":"}, .ensure_ascii = false, .sort_keys = false},
      {.indent = std::nullopt, .separators = Separators{" ,\n", "\t: "}, .ensure_ascii = true, .sort_keys = false},
  };
  for (const PyJsonOptions& options : kWriterOptions) expect_reads_back(py_json_dumps(doc->value, options), doc->value);
  // Compact text writes numbers in their shortest form (1.0 as 1, -0.0 as -0), so a number's
  // kind may change once; it must still read, and from the second pass on the text is stable.
  auto compact = [](const Value& v) { return compact_json(v, {.sort_keys = true}); };
  auto first = parse_json_text(compact(doc->value));
  if (!first) __builtin_trap();
  std::string settled = compact(*first);
  auto second = parse_json_text(settled);
  if (!second || compact(*second) != settled) __builtin_trap();
  return 0;
}
