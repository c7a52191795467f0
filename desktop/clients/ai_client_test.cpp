#include "desktop/clients/ai_client.h"

#include <gtest/gtest.h>

namespace tarvel::clients {
namespace {

TEST(ParseAiClient, AcceptsOnlyTheThreeExactIds) {
  struct Case {
    std::string_view id;
    std::string_view category;  // empty: refused
  };
  const Case cases[] = {
      {"claude", "claude"}, {"chatgpt", "gpt"},   {"antigravity", "google"}, {"Claude", ""},
      {"claude ", ""},      {"", ""},             {"codex", ""},
  };
  for (const Case& c : cases) {
    auto client = parse_ai_client(c.id);
    if (c.category.empty()) {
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

}  // namespace
}  // namespace tarvel::clients
