#include "desktop/import/clash_file.h"

#include <utility>

#include "common/sys/files.h"
#include "common/yaml/reader.h"
#include "desktop/import/clash_yaml.h"
#include "desktop/settings/file_read.h"

namespace tarvel::imports {

using settings::AppError;

std::expected<std::string, AppError> read_file_capped(const std::filesystem::path& path) {
  auto bytes = sys::read_file_head(settings::sys_path(path), kClashFileLimit + 1);
  if (!bytes) return std::unexpected(AppError::io(bytes.error()));
  return std::move(*bytes);
}

AppError yaml_app_error(const yaml::YamlError& error) {
  if (error.code == yaml::YamlErrorCode::action_refused) return AppError::refused(error.message);
  return AppError::internal(error.message);
}

std::expected<ParsedNodes, AppError> import_clash_file(const std::filesystem::path& path) {
  auto bytes = read_file_capped(path);
  if (!bytes) return std::unexpected(bytes.error());
  if (bytes->size() > kClashFileLimit) return std::unexpected(AppError::refused(std::string(kClashFileTooLarge)));
  auto root = yaml::yaml_load(*bytes);
  if (!root) return std::unexpected(yaml_app_error(root.error()));
  return import_clash_yaml(*root);
}

}  // namespace tarvel::imports
