/*
 * Checks the Windows path rules as text, with a map in place of the environment and a fixed
 * current folder, so no Windows call is needed. Results are compared as strings, which means that
 * a trailing backslash counts.
 */
#include "desktop/settings/data_dir.h"

#include <map>

#include <gtest/gtest.h>

namespace tarvel::settings {
namespace {

using Env = std::map<std::string, std::string>;

EnvLookup lookup(const Env& env) {
  // The lambda holds its own copy of the map, so the lookup can outlive the argument. A missing
  // name gives nullopt and an empty value gives an empty string; for USERPROFILE the two differ,
  // as only the missing one becomes ".".
  return [env](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(std::string(name));
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

TEST(WindowsDataDir, EnvironmentTable) {
  const std::string cwd = R"(C:\cwd)";
  struct Case {
    Env env;
    std::string dir;
  };
  // The row ".\a\..\b\." is first joined to "C:\cwd\.\a\..\b\."; then ".." removes "a" and the
  // single dots are skipped, which leaves "C:\cwd\b".
  const Case cases[] = {
      {{{"TARVEL_HOME", R"(D:\data)"}}, R"(D:\data)"},
      {{{"TARVEL_HOME", "D:/data/../x"}}, R"(D:\x)"},
      {{{"TARVEL_HOME", "rel"}}, R"(C:\cwd\rel)"},
      {{{"TARVEL_HOME", R"(.\a\..\b\.)"}}, R"(C:\cwd\b)"},
      {{{"TARVEL_HOME", R"(~\x)"}, {"USERPROFILE", R"(C:\Users\a)"}}, R"(C:\Users\a\x)"},
      {{{"TARVEL_HOME", "~"}, {"USERPROFILE", R"(C:\Users\a)"}}, R"(C:\Users\a)"},
      {{{"TARVEL_HOME", "~a"}, {"USERPROFILE", R"(C:\Users\a)"}}, R"(C:\cwd\~a)"},
      {{{"TARVEL_HOME", "~"}, {"USERPROFILE", ""}}, ""},
      {{{"TARVEL_HOME", R"(\\?\C:\x\..\y)"}}, R"(\\?\C:\x\..\y)"},
      {{{"TARVEL_HOME", R"(\top)"}}, R"(C:\top)"},
      {{{"TARVEL_HOME", ""}, {"LOCALAPPDATA", R"(C:\Users\a\AppData\Local)"}}, R"(C:\Users\a\AppData\Local\Tarvel)"},
      {{{"LOCALAPPDATA", R"(C:\Users\a\AppData\Local\)"}}, R"(C:\Users\a\AppData\Local\Tarvel)"},
      {{{"LOCALAPPDATA", ""}, {"USERPROFILE", R"(C:\Users\a)"}}, R"(C:\Users\a\AppData\Local\Tarvel)"},
      {{}, R"(.\AppData\Local\Tarvel)"},
      {{{"USERPROFILE", ""}}, R"(AppData\Local\Tarvel)"},
  };
  for (const Case& c : cases) {
    std::string label;
    for (const auto& [k, v] : c.env) label += k + "=" + v + " ";
    EXPECT_EQ(windows_data_dir(lookup(c.env), cwd), c.dir) << label;
  }
}

TEST(WindowsDataDir, ExpandUserAndJoin) {
  Env home{{"USERPROFILE", R"(C:\Users\a)"}};
  struct Case {
    const char* path;
    Env env;
    const char* expanded;
  };
  // After "~/" nothing is left to join, yet the join still adds its backslash to the home folder.
  // In "~/C:\x" the rest names a drive and so replaces the home.
  const Case cases[] = {
      {"~/", home, R"(C:\Users\a\)"},
      {R"(~/C:\x)", home, R"(C:\x)"},
      {"x/~", home, "x/~"},
      {"~~", home, "~~"},
      {"~user", home, "~user"},
      {"", home, ""},
      {"~/k", {}, R"(.\k)"},
      {R"(~\k\l)", home, R"(C:\Users\a\k\l)"},
  };
  for (const Case& c : cases) EXPECT_EQ(windows_expand_user(c.path, lookup(c.env)), c.expanded) << c.path;

  EXPECT_EQ(windows_path_join("", "x"), "x");
  EXPECT_EQ(windows_path_join("C:", "x"), "C:x");
  EXPECT_EQ(windows_path_join(R"(C:\a)", R"(\b)"), R"(C:\b)");
  EXPECT_EQ(windows_path_join(R"(C:\a)", R"(D:\b)"), R"(D:\b)");
  EXPECT_EQ(windows_path_join(R"(C:\a\)", "b"), R"(C:\a\b)");
  EXPECT_EQ(windows_full_path(R"(C:\a\..\..\b\)", R"(C:\cwd)"), R"(C:\b\)");
}

}  // namespace
}  // namespace tarvel::settings
