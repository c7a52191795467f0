/*
 * Checks the order in which the folder lookups try their sources. The first two tests feed
 * xdg_base_folder from an in-memory table, so the machine's own variables play no part. The last
 * one calls user_config_folder, which takes no reader, and so works on the process environment and
 * the account of whoever runs the test.
 */
#include "common/sys/user_folders.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <string>

#include "tests/helpers/scoped_env.h"

namespace tarvel::sys {
namespace {

namespace fs = std::filesystem;
using Folder = std::optional<fs::path>;
using Values = std::map<std::string, std::string, std::less<>>;

// Builds a reader that owns its map, so it can outlive the argument. The map's std::less<> lets
// find take the string_view without first making a string.
EnvironmentReader table(Values values) {
  return [values = std::move(values)](std::string_view name) -> std::optional<std::string> {
    auto found = values.find(name);
    if (found == values.end()) return std::nullopt;
    return found->second;
  };
}

TEST(UserFolders, TheVariableWhenItCountsElseUnderTheHome) {
  constexpr const char* kUnset = nullptr;
  constexpr RelativeValue kIgnored = RelativeValue::ignored;
  constexpr RelativeValue kTaken = RelativeValue::taken;
  struct Case {
    const char* variable;
    const char* home;
    RelativeValue relative;
    Folder expected;
  } cases[] = {
      {"/x/config", "/h", kIgnored, "/x/config"},
      {"/x/config", kUnset, kIgnored, "/x/config"},
      {"/x/config", "/h", kTaken, "/x/config"},
      {"relative/config", "/h", kIgnored, "/h/.config"},
      {"relative/config", kUnset, kIgnored, std::nullopt},
      {"relative/config", "/h", kTaken, "relative/config"},
      {"relative/config", kUnset, kTaken, "relative/config"},
      {"", "/h", kIgnored, "/h/.config"},
      {"", "/h", kTaken, "/h/.config"},
      {kUnset, "/h", kIgnored, "/h/.config"},
      {kUnset, "/h/", kIgnored, "/h/.config"},
      // A relative home still roots the folder; only an empty or missing one leaves none.
      {kUnset, "relative/home", kIgnored, "relative/home/.config"},
      {kUnset, "", kIgnored, std::nullopt},
      {kUnset, kUnset, kIgnored, std::nullopt},
      {kUnset, kUnset, kTaken, std::nullopt},
  };
  for (const Case& c : cases) {
    // Another base variable is present in each case, so a lookup that read the wrong name would
    // give /elsewhere.
    Values values{{"XDG_DATA_HOME", "/elsewhere"}};
    // Unset means that the key is absent. An empty string is a case of its own, though both lead
    // to the home.
    if (c.variable != kUnset) values["XDG_CONFIG_HOME"] = c.variable;
    if (c.home != kUnset) values["HOME"] = c.home;
    EXPECT_EQ(xdg_base_folder("XDG_CONFIG_HOME", ".config", c.relative, nullptr, table(values)), c.expected)
        << (c.variable ? c.variable : "(unset)") << " " << (c.home ? c.home : "(unset)") << " "
        << (c.relative == kTaken ? "taken" : "ignored");
  }
  EXPECT_EQ(xdg_base_folder("XDG_DATA_HOME", ".local/share", kIgnored, nullptr, table({{"HOME", "/h"}})),
            Folder("/h/.local/share"));
}

TEST(UserFolders, AGivenHomeStandsForHomeAndIsAskedOnlyWhenNeeded) {
  int asked = 0;
  Folder answer = "/account";
  // Captures by reference, so changing answer below changes what the same lookup returns.
  HomeLookup home = [&] {
    ++asked;
    return answer;
  };
  const RelativeValue ignored = RelativeValue::ignored;
  // The table holds HOME as well, so /account shows that the given lookup wins over it.
  EXPECT_EQ(xdg_base_folder("XDG_CONFIG_HOME", ".config", ignored, home, table({{"HOME", "/h"}})),
            Folder("/account/.config"));
  answer = std::nullopt;
  // A lookup without an answer ends the search: /h/.config would mean that HOME had been tried
  // after it.
  EXPECT_EQ(xdg_base_folder("XDG_CONFIG_HOME", ".config", ignored, home, table({{"HOME", "/h"}})), std::nullopt);
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(xdg_base_folder("XDG_CONFIG_HOME", ".config", ignored, home, table({{"XDG_CONFIG_HOME", "/x"}})),
            Folder("/x"));
  // Still 2, because an absolute variable settles the folder before the home is needed.
  EXPECT_EQ(asked, 2);
}

TEST(UserFolders, TheConfigurationFolderFallsBackOnTheAccountFolder) {
  const passwd* account = ::getpwuid(::getuid());
  ASSERT_NE(account, nullptr);
  // getpwuid returns storage that later calls may overwrite, so the folder is copied into a path
  // at once.
  const fs::path account_home = account->pw_dir;
  constexpr const char* kUnset = nullptr;
  struct Case {
    const char* variable;
    const char* home;
    fs::path expected;
  } cases[] = {
      {"/x/config", kUnset, "/x/config"},
      {"relative", "/h", "/h/.config"},
      {kUnset, "relative/home", "relative/home/.config"},
      {"relative", kUnset, account_home / ".config"},
      {kUnset, "", account_home / ".config"},
  };
  for (const Case& c : cases) {
    // Turns a null pointer into nothing, which keeps an unset variable apart from an empty one.
    auto optional = [](const char* text) { return text ? std::optional<std::string>(text) : std::nullopt; };
    tarvel::testing::ScopedEnv variable("XDG_CONFIG_HOME", optional(c.variable));
    tarvel::testing::ScopedEnv home("HOME", optional(c.home));
    EXPECT_EQ(user_config_folder(), c.expected) << (c.variable ? c.variable : "(unset)") << " "
                                                << (c.home ? c.home : "(unset)");
  }
}

}  // namespace
}  // namespace tarvel::sys
