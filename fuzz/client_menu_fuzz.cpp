// Reads what other programs leave in the desktop's menu folders as the client discovery
// does: an application entry, or a mimeapps.list naming the https handler. The first byte
// picks the reader.
#include <cstddef>
#include <cstdint>
#include <string>

#include "desktop/clients/client_launch.h"
#include "desktop/clients/client_locate.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] % 2 == 0) {
    auto app = tarvel::clients::parse_start_app_entry(text, "x.desktop");
    // A name never spans lines.
    if (app && app->name.find('\n') != std::string::npos) __builtin_trap();
  } else {
    auto id = tarvel::clients::https_handler_entry(text);
    if (id && (id->empty() || id->find(';') != std::string::npos)) __builtin_trap();
  }
  return 0;
}
