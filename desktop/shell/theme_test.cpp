/*
 * Checks table by table how saved themes map to colours and how colour texts are parsed, then the
 * arguments used for a restart.
 */
#include "desktop/shell/theme.h"

#include <gtest/gtest.h>

#include "common/json/reader.h"
#include "desktop/shell/relaunch.h"

namespace tarvel::shell {
namespace {

json::Value parse(std::string_view text) { return json::parse_json_text(text).value(); }

TEST(Theme, BackgroundByTheSavedTheme) {
  const struct {
    const char* preferences;
    bool system_dark;
    const char* colour;
  } cases[] = {
      {R"({"theme": "dark"})", false, "#13141b"},   {R"({"theme": "pink"})", true, "#fcf4f7"},
      {R"({"theme": "claude"})", true, "#f7f4ed"},  {R"({"theme": "light"})", true, "#f6f7fb"},
      {R"({"theme": "Dark"})", true, "#f6f7fb"},    {R"({"theme": "system"})", true, "#13141b"},
      {R"({"theme": "system"})", false, "#f6f7fb"}, {R"({})", true, "#13141b"},
      {R"({"theme": 1})", false, "#f6f7fb"},        {"null", true, "#13141b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(theme_background_for(parse(c.preferences), [&] { return c.system_dark; }), c.colour) << c.preferences;
  }
}

TEST(Theme, ColourTextsReadAsTheWindowTakesThem) {
  const struct {
    const char* text;
    std::optional<std::uint32_t> colour;
  } cases[] = {
      {"#13141b", 0x13141b}, {"##13141b", 0x13141b}, {"+ff", 0xff},  {"#ffffffff", 0xffffffffu},
      {"#100000000", std::nullopt}, {"#zz", std::nullopt}, {"", std::nullopt}, {"#", std::nullopt},
      {"+", std::nullopt}, {"#-1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_theme_colour(c.text), c.colour) << c.text;
}

// The resume flag adds one argument at the end and leaves the others as they are.
TEST(Relaunch, RestartArgumentsKeepTheDataFolder) {
  EXPECT_EQ(restart_arguments("/d/Tarvel", true),
            (std::vector<std::string>{"--home", "/d/Tarvel", "--restart", "--resume-proxy"}));
  EXPECT_EQ(restart_arguments("/d/Tarvel", false), (std::vector<std::string>{"--home", "/d/Tarvel", "--restart"}));
}

}  // namespace
}  // namespace tarvel::shell
