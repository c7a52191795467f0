#include <cstdint>
#include <string_view>

#include "common/text/unicode.h"
#include "desktop/import/subscription_content.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvel;
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto parsed = imports::parse_subscription_content(body);
  if (parsed) {
    // Success always holds nodes, each under a text key, its options an object.
    if (parsed->nodes.empty()) __builtin_trap();
    for (const auto& member : parsed->nodes) {
      if (!text::is_valid_utf8(member.key) || !member.value.is_object()) __builtin_trap();
    }
  } else if (parsed.error().empty()) {
    __builtin_trap();
  }
  return 0;
}
