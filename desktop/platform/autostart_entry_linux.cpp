#include "desktop/platform/autostart_entry.h"

#include <cstdlib>
#include <system_error>

#include "common/sys/files.h"
#include "common/sys/io_error.h"
#include "common/sys/user_folders.h"
#include "desktop/platform/desktop_entry_text.h"
#include "desktop/settings/atomic_write.h"

namespace tarvel::platform {

namespace {

std::filesystem::path entry_path() { return sys::user_config_folder() / "autostart" / "tarvel.desktop"; }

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

std::optional<bool> autostart_entry_enabled() {
  auto text = sys::read_file_limited(entry_path().string(), 64 * 1024);
  if (!text) return false;
  // An entry the user switched off in the session's settings stays, hidden.
  for (std::string_view off : {"\nHidden=true", "\nX-GNOME-Autostart-enabled=false"}) {
    if (text->find(off) != std::string::npos) return false;
  }
  return true;
}

}  // namespace tarvel::platform
