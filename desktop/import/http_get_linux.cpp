/*
 * Copies the process's environment into name and value pairs, keeping order and duplicates,
 * because environment_table lets a later entry win.
 */
#include <unistd.h>

#include <cstring>

#include "common/text/unicode.h"
#include "desktop/import/http_get.h"

namespace tarvel::imports {

std::vector<EnvironmentEntry> process_environment_entries() {
  std::vector<EnvironmentEntry> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view line(*entry);
    // The first "=" splits, so "A=b=c" gives "A" and "b=c".
    auto equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    std::string_view name = line.substr(0, equals);
    std::string_view value = line.substr(equals + 1);
    if (!text::is_valid_utf8(name) || !text::is_valid_utf8(value)) continue;
    entries.push_back({std::string(name), std::string(value)});
  }
  return entries;
}

}  // namespace tarvel::imports
