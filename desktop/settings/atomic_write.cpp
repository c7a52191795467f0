#include "desktop/settings/atomic_write.h"

#include "common/crypto/random.h"
#include "common/json/py_text.h"

namespace tarvel::settings {

std::string random_temp_name(const TempFileName& pattern) {
  static const char* chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  crypto::Bytes b = crypto::random_bytes(6);
  std::string name(pattern.prefix);
  for (std::uint8_t x : b) name.push_back(chars[x % 62]);
  name += pattern.suffix;
  return name;
}

std::expected<void, AppError> write_json_file_atomically(const std::filesystem::path& target, const json::Value& value) {
  json::PyJsonOptions options;
  options.ensure_ascii = false;
  return write_file_atomically(target, json::py_json_dumps(value, options));
}

}  // namespace tarvel::settings
