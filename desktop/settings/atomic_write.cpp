/*
 * Both byte writers hand over to replace_file and differ only in the flag that makes a failed
 * folder sync an error. The JSON writer builds its text first and uses the variant without that
 * demand.
 */
#include "desktop/settings/atomic_write.h"

#include "common/json/py_text.h"

namespace tarvel::settings {

std::expected<void, AppError> write_file_atomically(const std::filesystem::path& target, std::string_view bytes,
                                                    const TempFileName& temp_name) {
  return replace_file(target, bytes, temp_name, false);
}

std::expected<void, AppError> write_file_durably(const std::filesystem::path& target, std::string_view bytes,
                                                 const TempFileName& temp_name) {
  return replace_file(target, bytes, temp_name, true);
}

std::expected<void, AppError> write_json_file_atomically(const std::filesystem::path& target, const json::Value& value) {
  json::PyJsonOptions options;
  options.ensure_ascii = false;
  return write_file_atomically(target, json::py_json_dumps(value, options));
}

}  // namespace tarvel::settings
