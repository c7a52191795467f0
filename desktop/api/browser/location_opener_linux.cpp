#include "desktop/api/browser/location_opener.h"

#include <cstdlib>
#include <filesystem>

#include "common/text/unicode.h"
#include "desktop/api/state/desktop_api.h"
#include "desktop/browser/shell_open.h"

namespace tarvel::api {

using settings::AppError;

namespace {

constexpr std::string_view kSelectPrefix = "/select,";

std::string lower_file_name(std::string_view program) {
  auto cut = program.find_last_of("\\/");
  return text::ascii_lower(cut == std::string_view::npos ? program : program.substr(cut + 1));
}

std::unexpected<AppError> cannot_open() { return std::unexpected(AppError::refused(std::string(kCannotOpenLocation))); }

// The desktop's opener for a folder or address: through the desktop user's session while
// elevated, else the default opener, which reports a target it cannot open.
std::expected<void, AppError> desktop_open(DesktopApi& api, const std::string& target) {
  if (api.capture_rights().is_user_an_admin()) return launch_with_argument(api, browser::desktop_opener(), target);
  return browser::shell_open(target);
}

}  // namespace

std::string windows_program(std::string_view relative) {
  const char* root = std::getenv("SystemRoot");
  if (root == nullptr || *root == '\0') return std::string(relative);
  return std::string(root) + "\\" + std::string(relative);
}

// Explorer's "/select," shows the item in its folder: here the desktop opens that folder.
// The desktop has no editor of the user's environment variables.
std::expected<void, AppError> open_location(DesktopApi& api, const std::string& program, const std::string& argument) {
  std::string name = lower_file_name(program);
  if (name == "explorer.exe") {
    std::string target = argument;
    if (argument.starts_with(kSelectPrefix)) {
      std::string path = argument.substr(kSelectPrefix.size());
      if (path.size() >= 2 && path.front() == '"' && path.back() == '"') path = path.substr(1, path.size() - 2);
      target = std::filesystem::path(path).parent_path().string();
      if (target.empty()) return cannot_open();
    }
    if (!desktop_open(api, target)) return cannot_open();
    return {};
  }
  if (name == "rundll32.exe") return cannot_open();
  return launch_with_argument(api, program, argument);
}

// Windows settings pages have no counterpart on this desktop.
std::expected<void, AppError> open_in_explorer(DesktopApi& api, const std::string& target) {
  if (target.starts_with("ms-settings:")) {
    return std::unexpected(AppError{settings::ErrorCode::io_error, "无法打开 " + target});
  }
  return desktop_open(api, target);
}

}  // namespace tarvel::api
