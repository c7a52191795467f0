/*
 * Feeds the fuzzed bytes line by line to one head reader, which goes on reading after a finished
 * head, and checks the status range each time feed reports one.
 */
#include <cstdint>
#include <string_view>

#include "desktop/import/http_get.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvel;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  imports::HttpHeadReader reader;
  // Lines as the client hands them over: each with its line end.
  while (!rest.empty()) {
    auto end = rest.find('\n');
    // "a\r\nb" is fed as "a\r\n" and then "b", the last piece without a line end.
    std::string_view line = rest.substr(0, end == std::string_view::npos ? rest.size() : end + 1);
    rest.remove_prefix(line.size());
    if (reader.feed(line)) {
      const imports::HttpHead& head = reader.head();
      if (head.status < 0 || head.status > 999) __builtin_trap();
      (void)head.first("subscription-userinfo");
    }
  }
  return 0;
}
