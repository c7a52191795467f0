// A Clash / Mihomo YAML file read whole, but never more than one byte past the limit, so
// that an oversized file is recognised without reading the rest.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/yaml/error.h"
#include "desktop/import/parsed_nodes.h"
#include "desktop/settings/app_error.h"

namespace tarvel::imports {

inline constexpr std::size_t kClashFileLimit = 10'485'760;
inline constexpr std::string_view kClashFileTooLarge = "配置文件超过 10 MB。";

// The first kClashFileLimit + 1 bytes of the file at most; an open or read failure is the
// system's error.
std::expected<std::string, settings::AppError> read_file_capped(const std::filesystem::path& path);

// The YAML reader's failure as the desktop's error value, with the same code and message.
settings::AppError yaml_app_error(const yaml::YamlError& error);

// The nodes of the file's `proxies` list; a file over kClashFileLimit is refused.
std::expected<ParsedNodes, settings::AppError> import_clash_file(const std::filesystem::path& path);

}  // namespace tarvel::imports
