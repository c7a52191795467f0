// The data folder on Linux: TARVEL_HOME, then $XDG_DATA_HOME/Tarvel, then
// ~/.local/share/Tarvel, the counterpart of the local application data folder.
#include <cstdlib>
#include <system_error>

#include "common/sys/user_folders.h"
#include "desktop/settings/data_dir.h"

namespace tarvel::settings {

namespace {

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::filesystem::path home() { return env("HOME").value_or("."); }

}  // namespace

std::filesystem::path expand_user(const std::filesystem::path& path) {
  const std::string& s = path.native();
  if (s.empty()) return path;
  if (s == "~") return home();
  if (s.size() >= 2 && s[0] == '~' && s[1] == '/') {
    std::string rest = s.substr(2);
    return rest.empty() ? home() / "" : home() / rest;
  }
  return path;
}

std::filesystem::path data_dir() {
  if (const auto& o = data_dir_override()) return *o;
  std::optional<std::string> tarvel_home = env("TARVEL_HOME");
  if (tarvel_home && !tarvel_home->empty()) {
    std::filesystem::path expanded = expand_user(*tarvel_home);
    if (expanded.empty()) return expanded;
    std::error_code ec;
    std::filesystem::path full = std::filesystem::absolute(expanded, ec);
    return ec ? expanded : full.lexically_normal();
  }
  // The home here is HOME as set, empty too, else the current folder: always a folder.
  return *sys::xdg_base_folder("XDG_DATA_HOME", ".local/share", sys::RelativeValue::ignored,
                               [] { return std::optional(home()); }) /
         "Tarvel";
}

}  // namespace tarvel::settings
