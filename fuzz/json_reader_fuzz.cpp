#include <cstdint>
#include <string_view>

#include "common/json/py_text.h"
#include "common/json/reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto doc = tarvel::json::parse_json_document(text);
  if (doc) {
    // What the reader accepts must be written and read back to the same value.
    std::string out = tarvel::json::py_json_dumps(doc->value, {});
    auto again = tarvel::json::parse_json_text(out);
    if (!again || !(*again == doc->value)) {
      // NaN never arises from the reader, so equality must hold.
      __builtin_trap();
    }
  }
  return 0;
}
