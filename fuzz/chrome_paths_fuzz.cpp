#include <cstdint>
#include <string>
#include <string_view>

#include "desktop/browser/chrome_location.h"
#include "desktop/browser/session_processes.h"

// Registered values and recorded paths come from files others can write: expansion, the
// lexical form and the country code must hold their own rules on any text.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvel::browser;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // Without any marker the text comes back as it is.
  if (text.find_first_of("$%") == std::string_view::npos && expand_vars(text) != text) __builtin_trap();
  std::string normal = normalize_path(text);
  if (normalize_path(normal) != normal) __builtin_trap();
  if (!same_path(text, normal)) __builtin_trap();
  if (normal.find("//") != std::string::npos) __builtin_trap();
  (void)is_reserved_name(text);
  std::string code = parse_country_code(text);
  if (!code.empty() && code.size() != 2) __builtin_trap();
  return 0;
}
