#include "desktop/settings/profile_path.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace tarvel::settings {
namespace {

TEST(ProfilePath, TheProfileFolderInAnyCaseBecomesThePlaceholder) {
  auto saved = [](const char* n) {
    const char* v = std::getenv(n);
    return v ? std::optional<std::string>(v) : std::nullopt;
  };
  std::optional<std::string> home = saved("HOME"), profile = saved("USERPROFILE");
  struct Case {
    const char* profile;  // null: unset
    const char* home;
    const char* text;
    const char* escaped;
  };
  const Case cases[] = {
      {"C:\\Users\\Ann", "/home/x", "open C:\\USERS\\ann\\AppData failed; c:\\users\\ANN", "open %USERPROFILE%\\AppData failed; %USERPROFILE%"},
      {nullptr, "/home/ann", "/home/ann/.local/share/Tarvel/run: No such file", "%USERPROFILE%/.local/share/Tarvel/run: No such file"},
      {"", "/home/ann", "/HOME/ANN", "%USERPROFILE%"},
      {nullptr, "", "/home/ann", "/home/ann"},
      // The home folder only as a whole path prefix; the profile folder wherever it stands.
      {nullptr, "/home/al", "/home/alice/x and /home/al/x, /home/al", "/home/alice/x and %USERPROFILE%/x, %USERPROFILE%"},
      {nullptr, "/home/al", "/home/al.bak /home/al2/x", "/home/al.bak /home/al2/x"},
      {nullptr, "/home/al/", "/home/al/x /home/alice", "%USERPROFILE%x /home/alice"},
      {"C:\\Users\\Al", "/home/al", "C:\\Users\\Alice\\x", "%USERPROFILE%ice\\x"},
      {"C:\\Users\\Ann", "/home/ann", "nothing here", "nothing here"},
  };
  for (const Case& c : cases) {
    if (c.profile) {
      ::setenv("USERPROFILE", c.profile, 1);
    } else {
      ::unsetenv("USERPROFILE");
    }
    ::setenv("HOME", c.home, 1);
    EXPECT_EQ(escape_profile_path(c.text), c.escaped) << c.text;
  }
  auto put = [](const char* n, const std::optional<std::string>& v) {
    if (v) {
      ::setenv(n, v->c_str(), 1);
    } else {
      ::unsetenv(n);
    }
  };
  put("HOME", home);
  put("USERPROFILE", profile);
}

}  // namespace
}  // namespace tarvel::settings
