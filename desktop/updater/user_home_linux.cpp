#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "desktop/updater/release_records.h"

namespace tarvel::updater {

std::filesystem::path user_home_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr) {
    return found->pw_dir;
  }
  return ".";
}

}  // namespace tarvel::updater
