#include "desktop/settings/atomic_write.h"

#include "common/json/py_text.h"

namespace tarvel::settings {

std::expected<void, AppError> write_json_file_atomically(const std::filesystem::path& target, const json::Value& value) {
  json::PyJsonOptions options;
  options.ensure_ascii = false;
  return write_file_atomically(target, json::py_json_dumps(value, options));
}

}  // namespace tarvel::settings
