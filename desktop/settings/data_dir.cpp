/*
 * Works out the data folder by Windows path rules on plain strings, and holds the per-thread
 * override that data_dir looks at first. windows_data_dir picks the source, windows_expand_user
 * replaces a leading "~", and windows_full_path makes the result absolute with the help of
 * windows_path_join. Joining and resolving both rest on prefix_length, which tells how much of a
 * path is drive or share. The environment and the current folder come in as arguments.
 */
#include "desktop/settings/data_dir.h"

#include <cctype>
#include <vector>

namespace tarvel::settings {

namespace {

thread_local std::optional<std::filesystem::path> t_override;

bool is_sep(char c) { return c == '\\' || c == '/'; }

bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Length of the drive or UNC prefix ("C:", "\\server\share"), 0 when none.
std::size_t prefix_length(std::string_view p) {
  if (p.size() >= 2 && is_letter(p[0]) && p[1] == ':') return 2;
  if (p.size() >= 2 && is_sep(p[0]) && is_sep(p[1])) {
    // For "\\srv\share\x" the two loops stop at 5 and 11, so the prefix is "\\srv\share" and the
    // separator after it is not counted.
    std::size_t i = 2;
    while (i < p.size() && !is_sep(p[i])) ++i;  // server
    if (i < p.size()) ++i;
    while (i < p.size() && !is_sep(p[i])) ++i;  // share
    return i;
  }
  return 0;
}

bool has_root_after_prefix(std::string_view p) {
  std::size_t n = prefix_length(p);
  if (n > 2 || (n == 0 && p.size() >= 2 && is_sep(p[0]) && is_sep(p[1]))) return true;  // UNC
  return n < p.size() && is_sep(p[n]);
}

}  // namespace

ScopedDataDirOverride::ScopedDataDirOverride(std::filesystem::path folder) : previous_(t_override) {
  t_override = std::move(folder);
}

// Putting the saved value back, not clearing it, lets overrides nest; they must end in reverse
// order on the thread that made them.
ScopedDataDirOverride::~ScopedDataDirOverride() { t_override = previous_; }

const std::optional<std::filesystem::path>& data_dir_override() { return t_override; }

std::filesystem::path run_dir() { return data_dir() / "run"; }

std::string windows_path_join(std::string_view base, std::string_view name) {
  std::size_t name_prefix = prefix_length(name);
  if (name_prefix > 0) return std::string(name);  // a drive or a share replaces the base
  if (!name.empty() && is_sep(name[0])) return std::string(base.substr(0, prefix_length(base))) + std::string(name);
  std::string out(base);
  // "C:" joined with "x" stays "C:x", relative to the drive's current folder; a backslash between
  // would make it absolute.
  bool bare_drive = base.size() == 2 && prefix_length(base) == 2;
  if (!out.empty() && !is_sep(out.back()) && !bare_drive) out.push_back('\\');
  out += name;
  return out;
}

std::string windows_full_path(std::string_view path, std::string_view cwd) {
  if (path.starts_with("\\\\?\\")) return std::string(path);
  std::string p(path);
  for (char& c : p) {
    if (c == '/') c = '\\';
  }
  std::string c(cwd);
  for (char& ch : c) {
    if (ch == '/') ch = '\\';
  }
  std::string full;
  std::size_t pre = prefix_length(p);
  if (pre > 0 && has_root_after_prefix(p)) {
    full = p;
  } else if (pre == 2) {
    // "C:x": relative to the current folder when that is on the same drive, else to the drive's root.
    bool same_drive = c.size() >= 2 && prefix_length(c) == 2 && std::tolower(c[0]) == std::tolower(p[0]);
    // With "C:\cwd" as the current folder, "c:x" gives "C:\cwd\x" and "D:x" gives "D:\x".
    full = windows_path_join(same_drive ? c : p.substr(0, 2) + "\\", p.substr(2));
  } else if (!p.empty() && p[0] == '\\') {
    full = c.substr(0, prefix_length(c)) + p;
  } else {
    full = windows_path_join(c, p);
  }
  // Resolve "." and ".." below the prefix and its root.
  std::size_t root = prefix_length(full);
  std::string head = full.substr(0, root);
  // rest and parts are views into full, which must stay unchanged until out is built.
  std::string_view rest = std::string_view(full).substr(root);
  bool rooted = !rest.empty() && rest[0] == '\\';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i <= rest.size()) {
    std::size_t j = rest.find('\\', i);
    if (j == std::string_view::npos) j = rest.size();
    std::string_view part = rest.substr(i, j - i);
    if (part == "..") {
      // A ".." with nothing left to remove is dropped, so "C:\a\..\..\b\" ends as "C:\b\" and
      // cannot climb above the root.
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = j + 1;
  }
  // For "C:\" alone the root separator is also the last character; without the check on parts it
  // would be written twice.
  bool trailing = !rest.empty() && rest.back() == '\\' && !parts.empty();
  std::string out = head;
  if (rooted || !parts.empty()) out.push_back('\\');
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('\\');
    out += parts[k];
  }
  if (trailing) out.push_back('\\');
  return out;
}

std::string windows_expand_user(std::string_view path, const EnvLookup& env) {
  if (path.empty()) return std::string(path);
  auto home = [&] { return env("USERPROFILE").value_or("."); };
  if (path == "~") return home();
  if (path.size() >= 2 && path[0] == '~' && is_sep(path[1])) return windows_path_join(home(), path.substr(2));
  return std::string(path);
}

std::string windows_data_dir(const EnvLookup& env, std::string_view cwd) {
  std::optional<std::string> home_var = env("TARVEL_HOME");
  if (home_var && !home_var->empty()) {
    std::string expanded = windows_expand_user(*home_var, env);
    // "~" with an empty USERPROFILE expands to nothing and is passed on as such; windows_full_path
    // would turn it into the current folder.
    return expanded.empty() ? expanded : windows_full_path(expanded, cwd);
  }
  std::optional<std::string> local = env("LOCALAPPDATA");
  // This source and the next are joined as they come, not made absolute: with nothing set the
  // result is ".\AppData\Local\Tarvel".
  if (local && !local->empty()) return windows_path_join(*local, "Tarvel");
  std::string home = env("USERPROFILE").value_or(".");
  return windows_path_join(windows_path_join(windows_path_join(home, "AppData"), "Local"), "Tarvel");
}

}  // namespace tarvel::settings
