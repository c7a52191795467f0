// Reads a user's desktop entry as the icon binding does: the start command and its split
// arguments, the rebound entry that must keep every other line, the worker's reply and the
// endpoint's reply check. The first byte picks the reader.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/json/reader.h"
#include "desktop/browser/chrome_icon_endpoint.h"
#include "desktop/browser/desktop_entry.h"
#include "desktop/browser/shortcut_worker.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  using namespace tarvel::browser;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 4) {
    case 0: {
      auto args = parse_shortcut_arguments(text);
      if (!args) return 0;
      // What is written back must read back the same.
      auto again = parse_shortcut_arguments(desktop_exec_value(*args));
      if (!again || *again != *args) __builtin_trap();
      break;
    }
    case 1: {
      (void)read_desktop_entry_start(text);
      // Every line outside the main group's Exec and Path stays: the result never loses the
      // text before the first group.
      std::string bound = rebind_desktop_entry(text, "L --chrome-icon", "/d", std::string("/c"));
      auto head = text.find('[');
      if (head != std::string::npos && bound.compare(0, head, text, 0, head) != 0) __builtin_trap();
      break;
    }
    case 2:
      (void)read_shortcut_reply(text);
      break;
    default:
      if (auto value = tarvel::json::parse_json_text(text)) (void)normalize_chrome_exit_reply(*value);
  }
  return 0;
}
