#include "desktop/import/clash_file.h"

#include <algorithm>
#include <cerrno>
#include <fstream>

#include "common/yaml/reader.h"
#include "desktop/import/clash_yaml.h"

namespace tarvel::imports {

using settings::AppError;

namespace {

AppError system_error() { return AppError::io(sys::IoError::os(errno != 0 ? errno : EIO)); }

}  // namespace

std::expected<std::string, AppError> read_file_capped(const std::filesystem::path& path) {
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(system_error());
  std::string bytes;
  constexpr std::size_t kChunk = 1 << 16;
  while (bytes.size() <= kClashFileLimit) {
    std::size_t want = std::min(kChunk, kClashFileLimit + 1 - bytes.size());
    std::size_t had = bytes.size();
    bytes.resize(had + want);
    errno = 0;
    in.read(bytes.data() + had, static_cast<std::streamsize>(want));
    bytes.resize(had + static_cast<std::size_t>(in.gcount()));
    if (in.bad()) return std::unexpected(system_error());
    if (!in) break;  // the end of the file
  }
  return bytes;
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
