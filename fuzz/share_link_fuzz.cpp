#include <cstdint>
#include <string_view>

#include "common/text/unicode.h"
#include "desktop/import/py_text.h"
#include "desktop/import/share_links.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvel;
  std::string_view line(reinterpret_cast<const char*>(data), size);
  if (!text::is_valid_utf8(line)) return 0;  // lines come from text already checked as UTF-8
  auto node = imports::parse_share_link(line);
  if (node) {
    // A converted link passed the endpoint check: a true server and a port in range.
    const json::Value* server = node->second.find("server");
    const json::Value* port = node->second.find("port");
    if (!json::truthy(server) || port == nullptr || !port->is_number()) __builtin_trap();
    if (node->second.empty() || node->second[0].key != "type") __builtin_trap();
  }
  auto query = imports::share_query(line);
  for (const auto& member : query) {
    if (!member.value.is_string() || member.value.as_string().empty()) __builtin_trap();
  }
  (void)imports::b64decode(line);
  (void)imports::split_share_lines(line);
  if (!text::is_valid_utf8(imports::url_unquote(line))) __builtin_trap();
  return 0;
}
