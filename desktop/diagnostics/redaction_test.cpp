#include "desktop/diagnostics/redaction.h"

#include <gtest/gtest.h>

#include "common/json/reader.h"

namespace tarvel::diagnostics {
namespace {

TEST(Redaction, SettingsSecretsAreHidden) {
  auto settings = json::parse_json_text(R"({
    "nodes": {"n": {"type": "socks5", "server": "1.2.3.4", "username": "alice", "password": "pw-9f3k2",
                    "_tarvel": {"expected": "5.6.7.8"}, "plugin-opts": {"password": "inner"}}},
    "subscriptions": [{"name": "sub", "url": "https://example.org/s?token=abc"}]})");
  ASSERT_TRUE(settings);
  auto secrets = collect_secret_values(*settings);
  EXPECT_EQ(secrets, (std::set<std::string>{"alice", "pw-9f3k2", "inner", "https://example.org/s?token=abc"}));
  EXPECT_EQ(redact_with_settings("连接 1.2.3.4 失败：pw-9f3k2 / alice / pw-9f3k2", secrets),
            "连接 1.2.3.4 失败：<已隐藏> / <已隐藏> / <已隐藏>");
  // A secret inside a longer one is hidden as part of the longer one.
  EXPECT_EQ(redact_with_settings("ab abc", {"ab", "abc"}), "<已隐藏> <已隐藏>");
  EXPECT_EQ(redact_with_settings("nothing", {}), "nothing");
}

}  // namespace
}  // namespace tarvel::diagnostics
