/*
 * Checks the client lookups against literal ids and paths, so a change to a table row, a browser
 * prefix or the refusal text shows up as a failure here. The first two tests loop over case tables
 * and print the failing id; the last one works under a fixed data folder.
 */
#include "desktop/clients/ai_client.h"

#include <gtest/gtest.h>

#include "desktop/settings/data_dir.h"

namespace tarvel::clients {
namespace {

TEST(ParseAiClient, AcceptsOnlyTheThreeExactIds) {
  struct Case {
    std::string_view id;
    std::string_view category;  // empty: refused
  };
  // "Claude" and "claude " show that neither letter case nor a trailing blank is forgiven, and
  // "codex" that a row's cli_program is not an id.
  const Case cases[] = {
      {"claude", "claude"}, {"chatgpt", "gpt"},   {"antigravity", "google"}, {"Claude", ""},
      {"claude ", ""},      {"", ""},             {"codex", ""},
  };
  for (const Case& c : cases) {
    auto client = parse_ai_client(c.id);
    if (c.category.empty()) {
      // ASSERT ends the test here, because reading error() of a result that holds a value is
      // undefined.
      ASSERT_FALSE(client) << c.id;
      EXPECT_EQ(client.error().code, settings::ErrorCode::action_refused);
      EXPECT_EQ(client.error().message, "不支持的客户端。");
    } else {
      ASSERT_TRUE(client) << c.id;
      EXPECT_EQ((*client)->id, c.id);
      EXPECT_EQ((*client)->category, c.category);
    }
  }
}

TEST(WebAppIds, BrowserWebAppsAreToldFromPrograms) {
  struct Case {
    std::string_view id;
    bool web_app;
  };
  // "google-chrome.desktop" is a program because the prefixes count at the start of the id alone,
  // whereas "_crx_" counts anywhere.
  const Case cases[] = {
      {"", true},
      {"Chrome._crx_abcdef", true},
      {"x_CRX_y", true},
      {"chrome.app.1", true},
      {"MSEdge.abc", true},
      {"chromium.x", true},
      {"brave.y", true},
      {"https://claude.ai", true},
      {"http:x", true},
      {"chrome-abc-Default.desktop", true},
      {"msedge-xyz-Profile_1.desktop", true},
      {"Brave-abc.desktop", true},
      {"Claude.desktop", false},
      {"AnthropicPBC.Claude_1234!Claude", false},
      {"chromeapp.desktop", false},
      {"google-chrome.desktop", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_chrome_web_app_id(c.id), c.web_app) << c.id;
}

TEST(ManagedCliPath, NamesTheInstalledFileOfEachClient) {
  settings::ScopedDataDirOverride data{"/data"};
  EXPECT_EQ(managed_cli_path("claude"), "/data/clients/claude.exe");
  EXPECT_EQ(managed_cli_path("chatgpt"), "/data/clients/codex-0.173.0/codex.exe");
  EXPECT_EQ(managed_cli_path("antigravity"), "/data/clients/agy.exe");
  EXPECT_EQ(managed_cli_path("anything"), "/data/clients/agy.exe");
}

}  // namespace
}  // namespace tarvel::clients
