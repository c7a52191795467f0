/*
 * Runs the migration on real files in temporary folders, with scripted message boxes answering for
 * the user and a captured log. The tests cover a successful move, the cases with nothing to do,
 * the failures and the question about deleting the old copy, and look at the files on disk as well
 * as the outcome. The last test goes through load_settings_at_startup, which joins the migration
 * and the question.
 */
#include "desktop/settings/legacy_migration.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/crypto/test_support.h"
#include "desktop/settings/app_dir.h"
#include "desktop/settings/settings_store.h"
#include "desktop/settings/startup_load.h"
#include "desktop/settings/store_test_support.h"
#include "desktop/settings/test_support.h"

namespace tarvel::settings {
namespace {

namespace fs = std::filesystem;
using crypto::testing::read_file_bytes;
using crypto::testing::TempDir;
using crypto::testing::write_file_bytes;
using test::DataFolder;
using test::dump;
using test::LogCapture;
using test::parse;
using test::ScriptedBoxes;
using test::UserSession;
using Outcome = LegacyMigration::Outcome;

// `app` must stand before `use_app`, which takes its path at construction. Members are destroyed
// in reverse, so the override ends before the folder goes.
class LegacyMigrationTest : public ::testing::Test {
 protected:
  UserSession user;
  DataFolder data;
  TempDir app;
  ScopedAppDirOverride use_app{app.path()};
  fs::path legacy() const { return app.path() / "data" / "settings.json"; }
  // Makes the `data` folder when needed; an existing one is no error, so a test can write several
  // times.
  void write_legacy(std::string_view text) {
    fs::create_directories(legacy().parent_path());
    write_file_bytes(legacy(), text);
  }
};

// Holds secrets in three kinds of place: a node's password, a password nested in plugin options
// and a token inside a subscription URL. Each has its own text, so the test can search the new
// file for it.
const char* kLegacy = R"({"version": 1, "nodes": {"hk": {"type": "ss", "server": "h.example", "port": 8388,
  "password": "legacy-plain-pw", "plugin-opts": {"password": "legacy-plugin-pw"}}}, "routes": [{"name": "r"}],
  "subscriptions": [{"id": "s", "url": "https://sub.example/legacy-token"}]})";

TEST_F(LegacyMigrationTest, APlainLegacyFileIsMovedInProtected) {
  write_legacy(kLegacy);
  LogCapture logs;
  ScriptedBoxes boxes;
  LegacyMigration moved = migrate_legacy_settings(boxes);
  EXPECT_EQ(moved.outcome, Outcome::moved);
  EXPECT_EQ(moved.legacy_path, legacy());
  EXPECT_TRUE(boxes.boxes.empty());

  std::string text = read_file_bytes(settings_path());
  // The legacy version 1 gives way to 3, written as the first member.
  EXPECT_TRUE(text.starts_with("{\n  \"version\": 3,")) << text;
  for (const char* secret : {"legacy-plain-pw", "legacy-plugin-pw", "legacy-token"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
  EXPECT_EQ(read_file_bytes(legacy()), kLegacy);
  // What is loaded must equal the legacy document except for `version`, which the load does not
  // return.
  json::Value expected = parse(kLegacy);
  expected.as_object().erase("version");
  EXPECT_EQ(dump(load_settings_file().value()), dump(expected));
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{"INFO tarvel.engine: 已把旧版设置迁移到 " + data.path().string() +
                                                    " 并加密保存"}));
  // Once moved, the new file is there and the legacy one is never looked at again.
  EXPECT_EQ(migrate_legacy_settings(boxes).outcome, Outcome::nothing);
}

TEST_F(LegacyMigrationTest, NothingToDo) {
  // A settings.json already in the data folder wins over any legacy file.
  write_legacy(kLegacy);
  fs::create_directories(data.path());
  // Unparsable on purpose: the presence of the file alone must stop the migration, and its bytes
  // must stay.
  write_file_bytes(settings_path(), "not even JSON");
  ScriptedBoxes boxes;
  EXPECT_EQ(migrate_legacy_settings(boxes).outcome, Outcome::nothing);
  EXPECT_EQ(read_file_bytes(settings_path()), "not even JSON");
  // Taken away again, or the cases below would stop at this file and never reach the legacy path.
  fs::remove(settings_path());

  // A folder or a link in the legacy file's place.
  fs::remove(legacy());
  fs::create_directories(legacy());
  EXPECT_EQ(migrate_legacy_settings(boxes).outcome, Outcome::nothing);
  fs::remove(legacy());
  write_file_bytes(app.path() / "elsewhere.json", kLegacy);
  // The link leads to a complete legacy document, so it is passed over for being a link, not for
  // its content.
  fs::create_symlink(app.path() / "elsewhere.json", legacy());
  EXPECT_EQ(migrate_legacy_settings(boxes).outcome, Outcome::nothing);
  fs::remove(legacy());
  EXPECT_EQ(migrate_legacy_settings(boxes).outcome, Outcome::nothing);
  EXPECT_TRUE(boxes.boxes.empty());
  EXPECT_FALSE(fs::exists(settings_path()));
}

TEST_F(LegacyMigrationTest, FailuresAreShownAndLeaveNoNewFile) {
  // Each row fails at another step: the object check, the parser, the comparison and the load
  // itself. In the parser's row the second brace stands at column 10, where the colon is due.
  const struct {
    std::string legacy;
    std::string reason;
  } cases[] = {
      {"[1, 2]", "legacy settings are not an object"},
      {"{\"nodes\" {}}", "expected `:` at line 1 column 10"},
      // The load turns "apps" into "all": what was saved is not what comes back.
      {R"({"nodes": {}, "routes": [], "tun_scope": "apps"})", std::string(kMigrationCheckFailed)},
      // Saved, but it does not load: the new file must not stay in the way of the next start.
      {R"({"nodes": {}})", std::string(kIncompleteMessage)},
  };
  for (const auto& c : cases) {
    // Replaces the file of the previous row. The new settings file must be gone by now, or the
    // outcome would be `nothing`.
    write_legacy(c.legacy);
    LogCapture logs;
    ScriptedBoxes boxes;
    EXPECT_EQ(migrate_legacy_settings(boxes).outcome, Outcome::failed) << c.legacy;
    ASSERT_EQ(boxes.boxes.size(), 1u);
    EXPECT_FALSE(boxes.boxes[0].question);
    EXPECT_EQ(boxes.boxes[0].text, "无法迁移旧版设置：" + c.reason + "\n\n旧文件没有改动：" + legacy().string());
    EXPECT_EQ(logs.lines(), (std::vector<std::string>{"ERROR tarvel.shell: 迁移旧版设置失败: " + c.reason}));
    // In the last two rows a file had been saved before the failure, so this shows that it was
    // removed again.
    EXPECT_FALSE(fs::exists(settings_path())) << c.legacy;
    EXPECT_EQ(read_file_bytes(legacy()), c.legacy);
  }
  // The start gets no settings then.
  ScriptedBoxes boxes;
  EXPECT_FALSE(load_settings_at_startup(boxes));
}

TEST_F(LegacyMigrationTest, TheUnencryptedCopyIsDeletedOnlyOnYes) {
  write_legacy(kLegacy);
  {
    // The start migrates and then asks; after a No the copy stays and the start still succeeds.
    ScriptedBoxes no({false});
    ASSERT_TRUE(load_settings_at_startup(no));
    ASSERT_EQ(no.boxes.size(), 1u);
    EXPECT_TRUE(no.boxes[0].question);
    EXPECT_EQ(no.boxes[0].text, "设置已迁移到 " + data.path().string() +
                                    "，凭据已加密保存。\n\n旧位置还留有一份未加密的副本：\n" + legacy().string() +
                                    "\n\n现在删除这份未加密副本吗？");
    EXPECT_TRUE(fs::exists(legacy()));
  }
  // A later start has nothing to migrate, so it does not ask again.
  {
    ScriptedBoxes none;
    ASSERT_TRUE(load_settings_at_startup(none));
    EXPECT_TRUE(none.boxes.empty());
  }
  // Without the new file the next start migrates again and so asks again, this time with Yes as
  // the answer.
  fs::remove(settings_path());
  LogCapture logs;
  ScriptedBoxes yes({true});
  ASSERT_TRUE(load_settings_at_startup(yes));
  EXPECT_FALSE(fs::exists(legacy()));
  // Only the file is deleted, not the folder that held it.
  EXPECT_TRUE(fs::is_directory(legacy().parent_path()));
  auto lines = logs.lines();
  // Searches for the one line, since the start logs others as well, such as that of the migration.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "INFO tarvel.shell: 已删除旧版未加密设置文件"), lines.end());

  // A legacy file that vanished before the question: no question.
  ScriptedBoxes boxes;
  offer_legacy_copy_removal(legacy(), boxes);
  EXPECT_TRUE(boxes.boxes.empty());
}

}  // namespace
}  // namespace tarvel::settings
