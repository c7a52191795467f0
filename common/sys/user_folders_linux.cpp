/*
 * Works out the user's folders from environment variables first and the password database second.
 * Both home lookups read this process's HOME, then ask getpwuid_r, one for the real user and one
 * for the effective user. xdg_base_folder reads through the caller's reader when it gets one, and
 * user_config_folder joins the two by passing user_home_folder in as the home, with the root
 * behind it.
 */
#include "common/sys/user_folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace tarvel::sys {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> process_value(std::string_view name) {
  // A string_view need not end in a NUL, which getenv requires, hence the temporary string.
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> non_empty(const EnvironmentReader& environment, std::string_view name) {
  auto value = environment ? environment(name) : process_value(name);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<fs::path> user_home_folder() {
  if (auto home = process_value("HOME"); home && !home->empty()) return fs::path(*home);
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr) {
    // pw_dir points into the buffer, so the path is built before the buffer goes.
    return fs::path(found->pw_dir);
  }
  return std::nullopt;
}

std::optional<fs::path> effective_user_home() {
  if (auto home = process_value("HOME"); home && !home->empty() && home->front() == '/') return fs::path(*home);
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] == '/') {
    return fs::path(found->pw_dir);
  }
  return std::nullopt;
}

std::optional<fs::path> xdg_base_folder(std::string_view variable, std::string_view under_home,
                                        RelativeValue relative, const HomeLookup& home,
                                        const EnvironmentReader& environment) {
  // non_empty has ruled out the empty string, so front() has a character to look at.
  if (auto value = non_empty(environment, variable);
      value && (relative == RelativeValue::taken || value->front() == '/')) {
    return fs::path(*value);
  }
  std::optional<fs::path> base;
  // A given lookup replaces HOME altogether: when it returns nothing, HOME is not tried.
  if (home) {
    base = home();
  } else if (auto set = non_empty(environment, "HOME")) {
    base = fs::path(*set);
  }
  if (!base) return std::nullopt;
  return *base / under_home;
}

fs::path user_config_folder() {
  // The home always answers (the root at the last), so there is always a folder.
  auto home = [] { return std::optional(user_home_folder().value_or(fs::path("/"))); };
  return *xdg_base_folder("XDG_CONFIG_HOME", ".config", RelativeValue::ignored, home);
}

}  // namespace tarvel::sys
