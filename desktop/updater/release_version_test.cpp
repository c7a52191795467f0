/*
 * Pins which version texts parse, how parsed versions order, and that the update channel hangs off
 * the user's home. The last test changes HOME for the whole process and puts it back at its end
 * when it was set before.
 */
#include "desktop/updater/release_version.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <optional>

#include "desktop/settings/data_dir.h"

namespace tarvel::updater {
namespace {

TEST(ReleaseVersion, ParsesTheThreeNumbersAndIgnoresThePreRelease) {
  struct Case {
    std::string_view text;
    std::optional<ReleaseVersion> want;
  };
  const Case cases[] = {
      {"0.15.45", ReleaseVersion{0, 15, 45}},
      {"0.15.44-beta.1", ReleaseVersion{0, 15, 44}},
      {"10.0.7-rc1", ReleaseVersion{10, 0, 7}},
      {"18446744073709551615.0.0", ReleaseVersion{18446744073709551615ull, 0, 0}},
      {"18446744073709551616.0.0", std::nullopt},
      {"0.15", std::nullopt},
      {"0.15.45.1", std::nullopt},
      {"0.15.45-", std::nullopt},
      {"0.15.45-rc_1", std::nullopt},
      {"0.15.45 ", std::nullopt},
      {"v0.15.45", std::nullopt},
      {"0..45", std::nullopt},
      {"x", std::nullopt},
      {"", std::nullopt},
      {"\xd9\xa1.0.0", std::nullopt},  // an Arabic-Indic digit
  };
  for (const Case& c : cases) {
    auto got = parse_release_version(c.text);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << c.text;
      EXPECT_EQ(*got, *c.want) << c.text;
    } else {
      ASSERT_FALSE(got.has_value()) << c.text;
      EXPECT_EQ(got.error().message, "更新版本号无效。") << c.text;
    }
  }
}

TEST(ReleaseVersion, ComparesByTheNumbersInOrder) {
  EXPECT_LT(*parse_release_version("0.15.44"), *parse_release_version("0.15.45"));
  // As text "0.9.99" would sort after "0.10.0"; as numbers 9 is below 10.
  EXPECT_LT(*parse_release_version("0.9.99"), *parse_release_version("0.10.0"));
  EXPECT_EQ(*parse_release_version("0.15.45-rc.1"), *parse_release_version("0.15.45"));
}

TEST(ReleaseVersion, UpdateChannelFollowsTheHomeNotTheDataFolder) {
  // The data folder is overridden as well, so a channel path built from it would fail the
  // comparison below.
  settings::ScopedDataDirOverride data("/tmp/tarvel-home-x");
  const char* old = std::getenv("HOME");
  std::string saved = old == nullptr ? std::string() : old;
  ::setenv("HOME", "/tmp/tarvel-user-y", 1);
  EXPECT_EQ(update_channel_dir(), std::filesystem::path("/tmp/tarvel-user-y/.local/share/Tarvel/updates/commercial"));
  // Without HOME the password database names the home.
  ::unsetenv("HOME");
  EXPECT_TRUE(update_channel_dir().string().ends_with("/.local/share/Tarvel/updates/commercial"));
  // The path must not be relative when HOME is missing.
  EXPECT_NE(update_channel_dir().string().front(), '.');
  if (old != nullptr) ::setenv("HOME", saved.c_str(), 1);
}

}  // namespace
}  // namespace tarvel::updater
