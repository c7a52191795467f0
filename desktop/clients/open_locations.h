// What "打开所在位置" opens for each item of the last local Claude scan, by item id.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tarvel::clients {

enum class OpenKind { file, directory, apps_settings, environment_variables };

struct OpenLocation {
  OpenKind kind = OpenKind::file;
  std::filesystem::path path;  // for a file or a directory
};

// Every scan builds a new table and replaces the old one whole.
void replace_open_locations(std::map<std::string, OpenLocation, std::less<>> table);
std::optional<OpenLocation> find_open_location(std::string_view id);

}  // namespace tarvel::clients
