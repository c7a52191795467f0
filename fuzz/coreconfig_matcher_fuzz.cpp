#include <cstdint>
#include <string_view>

#include "coreconfig/rules.h"

// Rule values arrive as the user typed them; every kind must answer with a condition or a
// message, and a condition never carries a line break into the rule text.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view value(reinterpret_cast<const char*>(data), size);
  for (std::string_view kind : {"DOMAIN", "DOMAIN-SUFFIX", "DOMAIN-WILDCARD", "IP-CIDR"}) {
    auto condition = coreconfig::matcher(kind, value);
    if (condition && condition->find_first_of("\r\n") != std::string::npos) __builtin_trap();
  }
  (void)coreconfig::wildcardCondition(value);
  return 0;
}
