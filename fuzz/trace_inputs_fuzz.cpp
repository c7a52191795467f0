#include <cstdint>
#include <string>
#include <string_view>

#include "common/json/reader.h"
#include "desktop/checks/trace/connection_inspector.h"
#include "desktop/checks/trace/route_probe.h"

// The page's typed domains and the other program's connection list are outside input:
// whatever the bytes, an accepted domain is a bare ASCII host that reads back as itself,
// and the inspector and the verdict end without a crash.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvel;
  std::string text(reinterpret_cast<const char*>(data), size);
  if (auto host = checks::accept_route_domain(text)) {
    if (host->empty() || host->size() > 253) __builtin_trap();
    for (char c : *host) {
      if (static_cast<unsigned char>(c) >= 0x80 || c == '/' || c == ':' || c == '@') __builtin_trap();
    }
    if (checks::accept_route_domain(*host) != host) __builtin_trap();
  }
  auto parsed = json::parse_json_text(text);
  if (!parsed) return 0;
  checks::InspectorState state;
  state.retry_wait = std::chrono::milliseconds(0);
  json::Array records = parsed->is_array() ? parsed->as_array() : json::Array{*parsed};
  state.list_connections = [&]() -> std::expected<json::Array, std::string> { return records; };
  auto found = checks::run_connection_inspector(state, 7890, "a.test");
  if (found && !found->is_null() && found->get("path") == nullptr) __builtin_trap();
  std::string route = checks::route_verdict(*parsed, "198.51.100.1", "198.51.100.2");
  if (route.empty()) __builtin_trap();
  return 0;
}
