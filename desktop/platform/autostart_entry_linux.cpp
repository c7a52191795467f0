#include "desktop/platform/autostart_entry.h"

#include <cstdlib>
#include <system_error>

#include "common/sys/files.h"
#include "common/sys/io_error.h"
#include "common/sys/user_folders.h"
#include "common/text/unicode.h"
#include "desktop/platform/desktop_entry_text.h"
#include "desktop/settings/atomic_write.h"

namespace tarvel::platform {

namespace {

std::filesystem::path entry_path() { return sys::user_config_folder() / "autostart" / "tarvel.desktop"; }

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\r')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

}  // namespace

std::expected<void, AppError> write_autostart_entry(const std::vector<std::string>& argv) {
  std::filesystem::path path = entry_path();
  if (auto made = settings::create_private_folders(path.parent_path()); !made) return made;
  std::string text = "[Desktop Entry]\nType=Application\nName=Tarvel\nExec=" + desktop_exec_value(argv) +
                     "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
  return settings::write_file_atomically(path, text);
}

std::expected<void, AppError> remove_autostart_entry() {
  std::error_code failed;
  std::filesystem::remove(entry_path(), failed);
  if (failed) return std::unexpected(AppError::io(sys::IoError::os(failed.value())));
  return {};
}

std::optional<json::Value> autostart_entry_enabled() {
  auto text = sys::read_file_limited(entry_path().string(), 64 * 1024);
  if (!text) {
    if (text.error().kind() == sys::IoErrorKind::NotFound) return json::Value(false);
    return json::Value();  // there, but unreadable: the state is unknown
  }
  if (text::trim_space(*text).empty()) return json::Value(false);
  // An entry the user switched off in the session's settings stays, hidden. Keys count in the
  // entry's own group; spaces may stand around the "=".
  bool in_entry = false;
  std::string_view rest = *text;
  while (!rest.empty()) {
    std::size_t end = rest.find('\n');
    std::string_view line = trim_blanks(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.starts_with('[')) {
      in_entry = line == "[Desktop Entry]";
      continue;
    }
    std::size_t equals = line.find('=');
    if (!in_entry || equals == std::string_view::npos) continue;
    std::string_view key = trim_blanks(line.substr(0, equals));
    std::string_view value = trim_blanks(line.substr(equals + 1));
    if ((key == "Hidden" && value == "true") || (key == "X-GNOME-Autostart-enabled" && value == "false")) {
      return json::Value(false);
    }
  }
  return json::Value(true);
}

}  // namespace tarvel::platform
