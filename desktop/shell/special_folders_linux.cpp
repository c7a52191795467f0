#include <glib.h>

#include "desktop/shell/special_folders.h"

namespace tarvel::shell {

// GLib owns the returned string, so it is copied into a path; null means no desktop folder is
// known.
std::expected<std::filesystem::path, std::string> desktop_folder() {
  const char* folder = g_get_user_special_dir(G_USER_DIRECTORY_DESKTOP);
  if (folder == nullptr) return std::unexpected(std::string("找不到桌面文件夹。"));
  return std::filesystem::path(folder);
}

}  // namespace tarvel::shell
