#include "desktop/platform/test_endpoints.h"

#include <cstdlib>

#include "common/json/reader.h"
#include "desktop/settings/file_read.h"

namespace tarvel::platform {

std::optional<std::string> test_endpoint_text(std::string_view member) {
#ifdef TARVEL_TEST_HOOKS
  const char* path = std::getenv("TARVEL_TEST_ENDPOINTS");
  if (path == nullptr || *path == '\0') return std::nullopt;
  auto text = settings::read_whole_file(path);
  if (!text) return std::nullopt;
  auto parsed = json::parse_json_text(*text);
  if (!parsed) return std::nullopt;
  const json::Value* value = parsed->get(member);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->as_string();
#else
  (void)member;
  return std::nullopt;
#endif
}

}  // namespace tarvel::platform
