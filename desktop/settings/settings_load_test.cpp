/*
 * Checks loading by writing texts to settings.json in a test data folder and comparing the
 * resulting document or error word for word. The fixture supplies a user session, which decides
 * whether stored secrets can be opened, and the data folder that settings_path() leads to.
 * Documents are compared as dumped text, so the order of members counts as well as their values.
 * FakeMigration takes the place of the smart-routing migration where a test has to see whether the
 * upgrade ran.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/crypto/test_support.h"
#include "desktop/settings/settings_store.h"
#include "desktop/settings/smart_routing_migration.h"
#include "desktop/settings/store_test_support.h"
#include "desktop/settings/test_support.h"
#include "tests/helpers/unreadable_files.h"

namespace tarvel::settings {
namespace {

namespace fs = std::filesystem;
using crypto::testing::write_file_bytes;
using test::DataFolder;
using test::dump;
using test::parse;
using test::UserSession;

using Kind = SettingsStoreError::Kind;

// Writes to settings_path(), so the data folder has to exist already; SetUp sees to that.
std::expected<json::Value, SettingsStoreError> load_text(std::string_view text) {
  write_file_bytes(settings_path(), text);
  return load_settings_file();
}

// For texts that should load. A failure is recorded with the text and its error, and the empty
// string returned then lets the remaining cases run.
std::string loaded(std::string_view text) {
  auto doc = load_text(text);
  EXPECT_TRUE(doc) << text << ": " << (doc ? "" : doc.error().text());
  return doc ? dump(*doc) : "";
}

// Records the smart-routing records the upgrade hands over, and marks their rules.
class FakeMigration {
 public:
  // The installed function holds `this`, so the object has to stay alive, at the same address,
  // while it is installed.
  FakeMigration() {
    previous_ = install_migrate_smart_routing_rules([this](SmartRouting& smart) {
      ++calls;
      // A record whose rules do not read as a list is counted but gets no marker rule.
      if (List<RuleFields>* rules = smart.rules.get()) {
        RuleFields rule;
        rule.kind.set("DOMAIN");
        rule.value.set("migrated.example");
        // The added rule travels back into the loaded document, where a test can find it.
        rules->emplace_back(std::move(rule));
      }
    });
  }
  // Puts the earlier migration back, so that tests running afterwards do not call into a destroyed
  // object.
  ~FakeMigration() { install_migrate_smart_routing_rules(std::move(previous_)); }
  // Counts records, not loads: one load of a document with two smart-routing records adds 2.
  int calls = 0;

 private:
  SmartRoutingRulesMigration previous_;
};

class SettingsLoad : public ::testing::Test {
 protected:
  UserSession user;
  DataFolder data;
  // These tests write the settings file directly, without save_settings, which would create the
  // folder.
  void SetUp() override { fs::create_directories(data.path()); }
};

TEST_F(SettingsLoad, NoFileGivesTheDefaultDocumentAsItIs) {
  auto doc = load_settings_file();
  ASSERT_TRUE(doc);
  // The two members are all there is: the default document gets no capture or profile members.
  EXPECT_EQ(dump(*doc), R"({"nodes": {}, "routes": []})");
  // Nothing is created by reading.
  EXPECT_FALSE(fs::exists(settings_path()));
  EXPECT_EQ(settings_path(), data.path() / "settings.json");
}

// The UTF-8 cases share the opening `{"a": "`, which is seven bytes long, hence index 7. The JSON
// columns count from 1: in the trailing comma case the comma is character 27 and the brace after
// it 28. The versions 3.0 and 3e0 equal 3 as numbers but are not stored as integers, so they are
// refused like the strings, null and containers. The largest 64-bit value does not fit a signed
// integer and is turned away by the unsigned comparison.
TEST_F(SettingsLoad, FilesThatCannotBeUsedAreRefusedWithTheirReason) {
  const std::string unreadable(kUnreadablePrefix);
  const std::string incomplete(kIncompleteMessage);
  const std::string newer(kNewerVersionMessage);
  const struct {
    std::string text;
    std::string message;
  } cases[] = {
      {"", unreadable + "EOF while parsing a value at line 1 column 0"},
      {"\xEF\xBB\xBF{\"nodes\": {}, \"routes\": []}", unreadable + "expected value at line 1 column 1"},
      {"{\"nodes\": {}, \"routes\": [],}", unreadable + "trailing comma at line 1 column 28"},
      {"{\"nodes\": {}, \"routes\": []} x", unreadable + "trailing characters at line 1 column 29"},
      {"{\"a\": \"\xFF\"}", unreadable + "invalid utf-8 sequence of 1 bytes from index 7"},
      {"{\"a\": \"\xC0\xAF\"}", unreadable + "invalid utf-8 sequence of 1 bytes from index 7"},
      {"{\"a\": \"\xE0\x80\x80\"}", unreadable + "invalid utf-8 sequence of 1 bytes from index 7"},
      {"{\"a\": \"\xED\xA0\x80\"}", unreadable + "invalid utf-8 sequence of 1 bytes from index 7"},
      {"{\"a\": \"\xE4\xB8x\"}", unreadable + "invalid utf-8 sequence of 2 bytes from index 7"},
      {"{\"a\": \"\xF0\x9F\x98x\"}", unreadable + "invalid utf-8 sequence of 3 bytes from index 7"},
      {"{\"a\": \"\xF4\x90\x80\x80\"}", unreadable + "invalid utf-8 sequence of 1 bytes from index 7"},
      {"{\"a\": \"\xE4\xB8", unreadable + "incomplete utf-8 byte sequence from index 7"},
      {"[]", incomplete},
      {"{\"nodes\": {}}", incomplete},
      {"{\"routes\": []}", incomplete},
      {"{\"nodes\": [], \"routes\": []}", incomplete},
      {"{\"nodes\": {}, \"routes\": {}}", incomplete},
      {"{\"nodes\": null, \"routes\": []}", incomplete},
      {"{\"version\": 4, \"nodes\": {}, \"routes\": []}", newer},
      {"{\"version\": 18446744073709551615, \"nodes\": {}, \"routes\": []}", newer},
      {"{\"version\": \"3\", \"nodes\": {}, \"routes\": []}", newer},
      {"{\"version\": 3.0, \"nodes\": {}, \"routes\": []}", newer},
      {"{\"version\": 3e0, \"nodes\": {}, \"routes\": []}", newer},
      {"{\"version\": null, \"nodes\": {}, \"routes\": []}", newer},
      {"{\"version\": [3], \"nodes\": {}, \"routes\": []}", newer},
      {"{\"version\": {}, \"nodes\": {}, \"routes\": []}", newer},
  };
  for (const auto& c : cases) {
    auto doc = load_text(c.text);
    ASSERT_FALSE(doc) << c.text;
    // The kind is the same for the whole table, so only the text tells a damaged file from an
    // incomplete or a newer one.
    EXPECT_EQ(doc.error().kind(), Kind::Invalid) << c.text;
    EXPECT_EQ(doc.error().text(), c.message) << c.text;
    // A refused file is left exactly as it was.
    EXPECT_EQ(crypto::testing::read_file_bytes(settings_path()), c.text);
  }
}

// Whatever stands in the file's place, the load answers at once: the reader's text after
// the store's prefix, or, for a name whose file is gone, the document of a new user.
TEST_F(SettingsLoad, AFileThatCannotBeReadIsRefusedWithTheReadersText) {
  const std::string unreadable(kUnreadablePrefix);
  const struct {
    tarvel::testing::Unreadable kind;
    std::string message;  // empty: the default document
  } cases[] = {
      {tarvel::testing::Unreadable::fifo, unreadable + "not a regular file"},
      {tarvel::testing::Unreadable::folder, unreadable + "Is a directory (os error 21)"},
      {tarvel::testing::Unreadable::vanished, ""},
      {tarvel::testing::Unreadable::oversized, unreadable + "文件过大"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(tarvel::testing::unreadable_name(c.kind));
    // The case before may have left something other than a plain file here, such as a folder, so
    // the name is cleared first.
    fs::remove_all(settings_path());
    tarvel::testing::make_unreadable(settings_path().string(), c.kind, kSettingsFileLimit,
                                     R"({"nodes": {}, "routes": []})");
    // Opening a fifo for reading normally blocks until a writer comes, so the test also demands a
    // prompt answer and not just the right one.
    auto doc = tarvel::testing::answered_at_once([] { return load_settings_file(); }, settings_path().string());
    if (c.message.empty()) {
      ASSERT_TRUE(doc);
      EXPECT_EQ(dump(*doc), R"({"nodes": {}, "routes": []})");
      continue;
    }
    ASSERT_FALSE(doc);
    EXPECT_EQ(doc.error().kind(), Kind::Invalid);
    EXPECT_EQ(doc.error().text(), c.message);
  }
}

// The body holds smart routing in two places, at the top and in profile p1. Profile p2 has no
// config and p3 has a config without smart routing, so a full upgrade makes exactly 2 calls.
// Booleans count as 1 and 0, and -5 is accepted as an old version.
TEST_F(SettingsLoad, OlderVersionsAreUpgradedAndTheVersionIsDropped) {
  FakeMigration migration;
  const std::string body = R"("nodes": {}, "routes": [],
      "smart_routing": {"enabled": false, "rules": []},
      "network_profiles": [{"id": "p1", "config": {"smart_routing": {"rules": []}}}, {"id": "p2"},
                           {"id": "p3", "config": {"routes": []}}])";
  const struct {
    const char* version;  // the member's text, or nullptr for none
    bool upgraded;
  } cases[] = {
      {"3", false}, {nullptr, true}, {"true", true}, {"false", true},
      {"2", true},  {"1", true},     {"0", true},    {"-5", true},
  };
  for (const auto& c : cases) {
    // One FakeMigration serves the whole table, so its count starts again for each case.
    migration.calls = 0;
    // The version is pasted in as JSON text, which makes `true` a boolean and `-5` a number.
    std::string text = c.version != nullptr ? std::string("{\"version\": ") + c.version + ", " + body + "}"
                                            : "{" + body + "}";
    auto doc = load_text(text);
    ASSERT_TRUE(doc) << text << ": " << doc.error().text();
    EXPECT_EQ(doc->get("version"), nullptr);
    EXPECT_EQ(migration.calls, c.upgraded ? 2 : 0) << text;
    // The marker rule has to appear in both lists, which shows that the migrated records
    // themselves reach the result.
    const json::Array& top = doc->get("smart_routing")->get("rules")->as_array();
    const json::Array& profile =
        doc->get("network_profiles")->as_array()[0].get("config")->get("smart_routing")->get("rules")->as_array();
    EXPECT_EQ(top.size(), c.upgraded ? 1u : 0u) << text;
    EXPECT_EQ(profile.size(), c.upgraded ? 1u : 0u) << text;
  }
}

// The members come back as nodes, routes, subscriptions, app_capture, with the unknown `zz` after
// the known ones. The "yes" in app_capture is not the value true, so the capture switch is not
// applied, and the port stays a string.
TEST_F(SettingsLoad, TheDocumentComesBackInTheRecordsOrderWithNothingLost) {
  // Members out of order, an unknown member, a route list holding null, odd member forms.
  EXPECT_EQ(loaded(R"({"zz": 1, "routes": [{"name": "r"}, null], "version": 3,
                       "nodes": {"b": {"port": "443", "type": "ss"}, "a": 5}, "app_capture": "yes",
                       "subscriptions": {"not": "a list"}})"),
            R"({"nodes": {"b": {"port": "443", "type": "ss"}, "a": 5}, "routes": [{"name": "r"}, null], )"
            R"("subscriptions": [], "app_capture": "yes", "zz": 1})");
  // Without a subscriptions member, none is added.
  EXPECT_EQ(loaded(R"({"nodes": {}, "routes": []})"), R"({"nodes": {}, "routes": []})");
}

// One switch that is true is enough to turn both on, as the first case shows with only the guard
// set. Without one, only the scope "apps" changes. The last case shows that a profile's config is
// adjusted along with the top level, while a smart_routing that is the string "off" is kept. No
// case names a version, so they load as version 1.
TEST_F(SettingsLoad, CaptureSwitchesAndActiveProfileAreNormalised) {
  const struct {
    const char* members;
    const char* expected;
  } cases[] = {
      {R"("app_capture": false, "system_guard_enabled": true)",
       // The switches stay where they were; what the document lacked comes at the end.
       R"("app_capture": true, "system_guard_enabled": true, "smart_routing": {"port": 7900, "rules": [], )"
       R"("enabled": true}, "tun_scope": "all", "exit_guard_enabled": true)"},
      {R"("app_capture": true, "tun_scope": "apps", "smart_routing": {"enabled": false, "default": "x"})",
       R"("smart_routing": {"enabled": true, "default": ""}, "app_capture": true, "tun_scope": "all", )"
       R"("system_guard_enabled": true, "exit_guard_enabled": true)"},
      {R"("tun_scope": "apps")", R"("tun_scope": "all")"},
      {R"("tun_scope": "APPS")", R"("tun_scope": "APPS")"},
      {R"("app_capture": "true", "system_guard_enabled": 1, "tun_scope": "apps")",
       R"("app_capture": "true", "tun_scope": "all", "system_guard_enabled": 1)"},
      {R"("smart_routing": {"enabled": true, "ordinary_node": "n", "fallback_configured": true, "default": "d"},
          "network_profiles": [{"id": "p", "config": {"smart_routing": {"ordinary_node": "n", "default": "d"}}},
                               {"id": "q", "config": {"smart_routing": "off"}}])",
       R"("smart_routing": {"enabled": true, "default": ""}, "network_profiles": [{"id": "p", "config": )"
       R"({"smart_routing": {"default": ""}}}, {"id": "q", "config": {"smart_routing": "off"}}])"},
  };
  for (const auto& c : cases) {
    // `nodes` and `routes` lead both texts, so a case lists only the members that follow them.
    EXPECT_EQ(loaded(std::string(R"({"nodes": {}, "routes": [], )") + c.members + "}"),
              std::string(R"({"nodes": {}, "routes": [], )") + c.expected + "}")
        << c.members;
  }
}

// The texts stand in a password, in a node's name and in a list inside a subscription, so the
// failure does not depend on the member being known as a secret. One such text is enough to refuse
// the document.
TEST_F(SettingsLoad, SecretsThatCannotBeOpenedFailTheWholeLoad) {
  const std::string message(kCredentialsMessage);
  const char* texts[] = {
      R"({"nodes": {"a": {"password": "dpapi:v1:AAAA"}}, "routes": []})",
      R"({"nodes": {"a": {"name": "keyring:v1:abc"}}, "routes": []})",
      R"({"nodes": {}, "routes": [], "subscriptions": [{"url": "https://x", "n": ["keyring:v1:abc"]}]})",
  };
  for (const char* text : texts) {
    auto doc = load_text(text);
    ASSERT_FALSE(doc) << text;
    EXPECT_EQ(doc.error().kind(), Kind::Credentials);
    EXPECT_EQ(doc.error().text(), message);
  }
}

TEST_F(SettingsLoad, AFileSavedUnderAnotherAccountCannotBeOpened) {
  json::Value doc = parse(R"({"nodes": {"a": {"type": "ss", "password": "secret-one"}}, "routes": []})");
  ASSERT_TRUE(save_settings(doc, false));
  // Under the same session the secret opens again, so the refusal below comes from the change of
  // account and not from a damaged file.
  EXPECT_EQ(dump(load_settings_file().value()), dump(doc));
  {
    // The second session is in force until the end of this block; the file on disk is the same
    // one.
    UserSession other;
    auto again = load_settings_file();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind(), Kind::Credentials);
    EXPECT_EQ(again.error().text(), std::string(kCredentialsMessage));
  }
}

// Works on values alone, without a file, so a session is enough and no data folder is set up.
TEST(UnprotectSettings, NodesAndSubscriptionsKeepTheirPlaces) {
  UserSession user;
  json::Value doc = parse(R"({"a": 1, "nodes": {"n": {"password": "p"}}, "subscriptions": [{"url": "u"}], "z": 2})");
  json::Value stored = protect_settings(doc).value();
  EXPECT_EQ(dump(unprotect_settings(stored).value()), dump(doc));
  // `nodes` was absent and is therefore added at the end, after the subscriptions member that was
  // already there.
  EXPECT_EQ(dump(unprotect_settings(parse(R"({"subscriptions": 5})")).value()), R"({"subscriptions": [], "nodes": {}})");
  EXPECT_EQ(dump(unprotect_settings(json::Value(1)).value()), R"({"nodes": {}})");
}

}  // namespace
}  // namespace tarvel::settings
