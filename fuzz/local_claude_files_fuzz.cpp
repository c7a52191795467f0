// The user's files the local Claude scan reads (user-dirs.dirs, desktop entries,
// mimeapps.list) and the registry value lines it writes from any stored bytes. The first
// byte picks the reader.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "desktop/clients/local_claude_traces.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  using namespace tarvel::clients;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 4) {
    case 0:
      (void)user_dir_value(text, "XDG_DESKTOP_DIR", std::string("/home/u"));
      (void)user_dir_value(text, "XDG_DOWNLOAD_DIR", std::nullopt);
      break;
    case 1:
      (void)desktop_entry_name(text);
      break;
    case 2:
      (void)mimeapps_default(text, "x-scheme-handler/https");
      break;
    default: {
      // Every type up to 11 has a line unless its name holds a line break, and a line never
      // spans two.
      std::vector<std::uint8_t> bytes(data + 1, data + size);
      std::string name = text.substr(0, text.size() / 2);
      bool writable = data[0] % 13 <= 11 && name.find_first_of(std::string("\r\n\0", 3)) == std::string::npos;
      auto line = format_reg_value_line(name, data[0] % 13, bytes);
      if (writable != line.has_value()) __builtin_trap();
      if (line && (line->find('\n') != std::string::npos || line->find('\r') != std::string::npos)) __builtin_trap();
    }
  }
  return 0;
}
