#include <cstdint>
#include <string_view>

#include "desktop/import/url_split.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvel::imports;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto split = url_split(text);
  auto host = validate_subscription_url(text);
  // The address check accepts exactly the http(s) splits whose netloc names a host.
  bool acceptable = split && (split->scheme == "http" || split->scheme == "https") && url_hostname(split->netloc);
  if (acceptable != host.has_value()) __builtin_trap();
  if (host && *host != *url_hostname(split->netloc)) __builtin_trap();
  if (split) {
    // The parts are slices of the cleaned text: none can hold a removed line end or tab.
    for (std::string_view part : {std::string_view(split->scheme), std::string_view(split->netloc),
                                  std::string_view(split->path), std::string_view(split->query)}) {
      if (part.find_first_of("\t\r\n") != std::string_view::npos) __builtin_trap();
    }
    if (split->netloc.find_first_of("/?#") != std::string::npos) __builtin_trap();
  }
  return 0;
}
