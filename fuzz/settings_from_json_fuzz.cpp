#include <cstdint>
#include <string>
#include <string_view>

#include "common/json/py_text.h"
#include "common/json/reader.h"
#include "desktop/settings/settings_document.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto settings = tarvel::settings::settings_from_json(text);
  if (!settings) return 0;
  // Nothing the text held may be lost or change kind, and the written text must read
  // back to the same document.
  auto doc = tarvel::json::parse_json_document(text);
  if (!doc) __builtin_trap();
  tarvel::json::Value out = tarvel::settings::settings_to_value(*settings);
  if (!(out == doc->value)) __builtin_trap();
  tarvel::json::PyJsonOptions options;
  options.indent = 2;
  std::string written = tarvel::json::py_json_dumps(out, options);
  auto again = tarvel::settings::settings_from_json(written);
  if (!again || !(tarvel::settings::settings_to_value(*again) == out)) __builtin_trap();
  return 0;
}
