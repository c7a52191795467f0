#include "desktop/api/location_opener.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>

#include "desktop/api/local_client_helpers.h"

namespace tarvel::api {

using settings::AppError;

namespace {

// The desktop's own opener: a folder in the file manager, an address in its handler.
constexpr const char* kDesktopOpener = "/usr/bin/xdg-open";
constexpr std::string_view kSelectPrefix = "/select,";

std::string lower_file_name(std::string_view program) {
  auto cut = program.find_last_of("\\/");
  std::string name(cut == std::string_view::npos ? program : program.substr(cut + 1));
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  return name;
}

std::unexpected<AppError> cannot_open() { return std::unexpected(AppError::refused(std::string(kCannotOpenLocation))); }

}  // namespace

std::string windows_program(std::string_view relative) {
  const char* root = std::getenv("SystemRoot");
  if (root == nullptr || *root == '\0') return std::string(relative);
  return std::string(root) + "\\" + std::string(relative);
}

// Explorer's "/select," shows the item in its folder: here the file manager opens that
// folder. The desktop has no editor of the user's environment variables.
std::expected<void, AppError> open_location(DesktopApi& api, const std::string& program, const std::string& argument) {
  std::string name = lower_file_name(program);
  if (name == "explorer.exe") {
    if (!argument.starts_with(kSelectPrefix)) return launch_with_argument(api, kDesktopOpener, argument);
    std::string path = argument.substr(kSelectPrefix.size());
    if (path.size() >= 2 && path.front() == '"' && path.back() == '"') path = path.substr(1, path.size() - 2);
    std::filesystem::path folder = std::filesystem::path(path).parent_path();
    if (folder.empty()) return cannot_open();
    return launch_with_argument(api, kDesktopOpener, folder.string());
  }
  if (name == "rundll32.exe") return cannot_open();
  return launch_with_argument(api, program, argument);
}

// Windows settings pages have no counterpart on this desktop.
std::expected<void, AppError> open_in_explorer(DesktopApi& api, const std::string& target) {
  if (target.starts_with("ms-settings:")) {
    return std::unexpected(AppError{settings::ErrorCode::io_error, "无法打开 " + target});
  }
  return launch_with_argument(api, kDesktopOpener, target);
}

}  // namespace tarvel::api
