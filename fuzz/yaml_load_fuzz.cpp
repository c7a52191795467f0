#include <cstdint>
#include <string>
#include <string_view>

#include "common/json/py_text.h"
#include "common/yaml/reader.h"
#include "common/yaml/writer.h"

namespace {

// JSON text keeps member order and number kinds, which Value equality does not compare.
std::string text_of(const tarvel::json::Value& v) { return tarvel::json::py_json_dumps(v, {}); }

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    std::uint32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; k < n; ++k) {
      unsigned char b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b & 0x3F);
    }
    static constexpr std::uint32_t min_cp[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < min_cp[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = tarvel::yaml::yaml_load(text);
  if (value) {
    // Whatever the reader accepts, the writer must write so that it reads back the same.
    auto again = tarvel::yaml::yaml_load(tarvel::yaml::yaml_dump(*value));
    if (!again || text_of(*again) != text_of(*value)) __builtin_trap();
  } else if (value.error().message.empty()) {
    __builtin_trap();
  }
  // Any text is a string the writer must be able to carry.
  if (valid_utf8(text)) {
    tarvel::json::Value s{std::string(text)};
    auto back = tarvel::yaml::yaml_load(tarvel::yaml::yaml_dump(s));
    if (!back || !back->is_string() || back->as_string() != text) __builtin_trap();
  }
  return 0;
}
