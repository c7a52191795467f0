/*
 * Checks saving against files on disk: the exact text written, the permissions, the backups kept
 * and the state left behind by failures. The fixture gives each test a user session and a data
 * folder, and its helpers look at settings.json and the backups folder directly, not through the
 * loader. Inode numbers show whether a file was replaced, since a new file moved into place brings
 * its own. FakeProtection stands in for the real protection where a test needs it to refuse or to
 * pause.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/crypto/test_support.h"
#include "common/json/py_text.h"
#include "desktop/settings/settings_store.h"
#include "desktop/settings/store_test_support.h"
#include "desktop/settings/test_support.h"

namespace tarvel::settings {
namespace {

namespace fs = std::filesystem;
using crypto::testing::read_file_bytes;
using crypto::testing::write_file_bytes;
using test::DataFolder;
using test::dump;
using test::FakeProtection;
using test::parse;
using test::UserSession;

// The inode shows whether the file is still the same one, which equal content cannot.
struct FileId {
  ino_t inode;
  mode_t mode;
};

FileId file_id(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  // The mask keeps the permission bits and drops the file type that st_mode also carries.
  return {st.st_ino, static_cast<mode_t>(st.st_mode & 07777)};
}

// Sorted, because a directory is listed in no fixed order. Hidden names are included, so a
// leftover temporary file would show; a folder that cannot be opened gives an empty list.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Lets a case state the expected document on one line and still be compared with the indented
// file.
std::string indented(const json::Value& v) {
  json::PyJsonOptions options;
  options.indent = 2;
  return json::py_json_dumps(v, options);
}

class SettingsSave : public ::testing::Test {
 protected:
  UserSession user;
  DataFolder data;
  // Built from the folder itself, so the tests do not rely on settings_path() to find what was
  // saved.
  fs::path file() const { return data.path() / "settings.json"; }
  fs::path backups() const { return data.path() / "backups"; }
  std::string content() const { return read_file_bytes(file()); }
};

// Whatever version the document names, even 7, the file says 3. Members of the wrong form are
// replaced on the way through the records: a list as `nodes` becomes an empty object and a string
// as `subscriptions` an empty list. A document that is itself a list ends up with empty nodes
// only.
TEST_F(SettingsSave, WritesVersion3IndentedWithoutAFinalLineBreak) {
  const struct {
    const char* document;
    const char* written;  // one line; the file holds its indented form
  } cases[] = {
      {R"({"nodes": {}, "routes": []})", R"({"version": 3, "nodes": {}, "routes": []})"},
      {R"({"version": 1, "routes": [], "nodes": {}})", R"({"version": 3, "nodes": {}, "routes": []})"},
      {R"({"version": 7, "nodes": {}})", R"({"version": 3, "nodes": {}})"},
      {R"({"version": "2", "nodes": [1], "routes": [null, {"name": "r"}]})",
       R"({"version": 3, "nodes": {}, "routes": [null, {"name": "r"}]})"},
      {R"([1, 2])", R"({"version": 3, "nodes": {}})"},
      {R"({"zz": true, "subscriptions": "none", "tun_scope": "隧道"})",
       R"({"version": 3, "nodes": {}, "subscriptions": [], "tun_scope": "隧道", "zz": true})"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(save_settings(parse(c.document), false)) << c.document;
    EXPECT_EQ(content(), indented(parse(c.written))) << c.document;
    EXPECT_EQ(content().back(), '}');
  }
  // The file still holds the last case. Spelling it out in full checks the indent without the help
  // of indented(), and shows that non-ASCII text is written as it is.
  EXPECT_EQ(content(), "{\n  \"version\": 3,\n  \"nodes\": {},\n  \"subscriptions\": [],\n  \"tun_scope\": \"隧道\",\n"
                       "  \"zz\": true\n}");
  EXPECT_FALSE(fs::exists(backups()));
}

TEST_F(SettingsSave, SecretsAreStoredProtectedAndTheDocumentIsNotChanged) {
  json::Value doc = parse(R"({"nodes": {"a": {"type": "vless", "uuid": "0f5c9a2e-uuid-secret", "port": 443,
                              "plugin-opts": {"password": "nested-secret"}}},
                              "routes": [], "subscriptions": [{"url": "https://sub.example/secret-token"}]})");
  const std::string before = dump(doc);
  ASSERT_TRUE(save_settings(doc, true));
  // save_settings protects a copy; the caller's document keeps its plain secrets.
  EXPECT_EQ(dump(doc), before);
  std::string text = content();
  for (const char* secret : {"0f5c9a2e-uuid-secret", "nested-secret", "secret-token"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
  // Ordinary members stay readable in the file; only the secrets are replaced.
  EXPECT_NE(text.find("\"port\": 443"), std::string::npos);
  EXPECT_EQ(dump(load_settings_file().value()), before);
}

TEST_F(SettingsSave, FilesAndFoldersAreOwnerOnly) {
  ASSERT_TRUE(save_settings(parse(R"({"nodes": {}})"), true));
  EXPECT_EQ(file_id(data.path()).mode, 0700u);
  EXPECT_EQ(file_id(file()).mode, 0600u);
  // No backup of a file that did not exist.
  EXPECT_FALSE(fs::exists(backups()));
  // The document has to differ from the first, since an unchanged one returns before a backup is
  // made.
  ASSERT_TRUE(save_settings(parse(R"({"nodes": {"n": 1}})"), true));
  EXPECT_EQ(file_id(backups()).mode, 0700u);
  std::vector<fs::path> made = list_settings_backups();
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(file_id(made[0]).mode, 0600u);
  // No temporary file is left in the data folder.
  EXPECT_EQ(names_in(data.path()), (std::vector<std::string>{"backups", "settings.json"}));
}

TEST_F(SettingsSave, AnUnchangedDocumentIsNotWrittenAgain) {
  json::Value doc =
      parse(R"({"nodes": {"a": {"password": "p", "uuid": 5}}, "routes": [], "subscriptions": [{"url": "u"}]})");
  ASSERT_TRUE(save_settings(doc, true));
  const std::string first = content();
  const FileId id = file_id(file());
  // A backup is asked for, yet none may appear: the comparison with the file comes before the
  // backup step.
  ASSERT_TRUE(save_settings(doc, true));
  EXPECT_EQ(content(), first);
  // The same inode means that the file was not even replaced by an identical one.
  EXPECT_EQ(file_id(file()).inode, id.inode);
  EXPECT_FALSE(fs::exists(backups()));

  // After a load, the same holds: the stored texts are known again.
  json::Value loaded = load_settings_file().value();
  ASSERT_TRUE(save_settings(loaded, true));
  EXPECT_EQ(file_id(file()).inode, id.inode);

  json::Value changed = doc;
  changed.as_object().set("monitor_enabled", json::Value(true));
  ASSERT_TRUE(save_settings(changed, true));
  std::vector<fs::path> made = list_settings_backups();
  ASSERT_EQ(made.size(), 1u);
  // The backup holds the text from before the change, not the text just saved.
  EXPECT_EQ(read_file_bytes(made[0]), first);
  std::string name = made[0].filename().string();
  // settings-YYYYMMDD-HHMMSS-ffffff.json
  ASSERT_EQ(name.size(), std::string("settings-20260101-000000-000000.json").size()) << name;
  // `settings-` fills positions 0 to 8, the date 9 to 16, the time 18 to 23 and the microseconds
  // 25 to 30, with hyphens at 17 and 24.
  for (std::size_t i : {9, 10, 11, 12, 13, 14, 15, 16, 18, 19, 20, 21, 22, 23, 25, 26, 27, 28, 29, 30}) {
    EXPECT_TRUE(name[i] >= '0' && name[i] <= '9') << name;
  }
  EXPECT_EQ(name[17], '-');
  EXPECT_EQ(name[24], '-');
}

// Eleven files are one more than the ten that are kept, so pruning would show in the count. The
// second save does change an existing file, so a backup would show as well.
TEST_F(SettingsSave, WithoutBackupTheBackupsAreLeftAlone) {
  fs::create_directories(backups());
  for (int i = 0; i < 11; ++i) write_file_bytes(backups() / ("settings-2020010" + std::to_string(i) + ".json"), "x");
  ASSERT_TRUE(save_settings(parse(R"({"nodes": {}})"), false));
  ASSERT_TRUE(save_settings(parse(R"({"nodes": {"a": 1}})"), false));
  EXPECT_EQ(list_settings_backups().size(), 11u);
}

TEST_F(SettingsSave, ABackupWithTheSameBytesIsRenamedNotCopied) {
  ASSERT_TRUE(save_settings(parse(R"({"nodes": {}})"), false));
  const std::string current = content();
  fs::create_directories(backups());
  // This one holds the bytes of the present settings file and the next one does not, so only this
  // one can be renamed.
  write_file_bytes(backups() / "settings-20200101-000000-000002.json", current);
  write_file_bytes(backups() / "settings-20200101-000000-000001.json", "older");
  ASSERT_TRUE(save_settings(parse(R"({"nodes": {"a": 1}})"), true));
  std::vector<fs::path> made = list_settings_backups();
  // Still two files: a copy would have made three.
  ASSERT_EQ(made.size(), 2u);
  EXPECT_EQ(read_file_bytes(made[0]), current);
  EXPECT_GT(made[0].filename().string(), "settings-2020");
  // The backup with other content keeps its name.
  EXPECT_EQ(made[1].filename(), "settings-20200101-000000-000001.json");
}

TEST_F(SettingsSave, TenBackupsAreKeptAndOtherFilesNeverTouched) {
  ASSERT_TRUE(save_settings(parse(R"({"nodes": {}})"), false));
  fs::create_directories(backups());
  std::vector<std::string> old;
  // The names differ only in the last digit, so old[0] is the oldest of these ten and old[9] the
  // newest.
  for (int i = 0; i < 10; ++i) old.push_back("settings-20200101-000000-00000" + std::to_string(i) + ".json");
  old.push_back("SETTINGS-1.JSON");  // a backup too, whatever its case, and the oldest name
  // Each file holds its own name as content, so none equals the settings file and the save has to
  // write a new backup.
  for (const std::string& name : old) write_file_bytes(backups() / name, name);
  // Each of these misses the pattern: a dot where the hyphen belongs, or an ending other than
  // .json.
  const std::vector<std::string> unrelated = {"notes.txt", "settings.unreadable-20200101-000000-000000.json",
                                              "settings-.js", "settings-x.json.bak"};
  for (const std::string& name : unrelated) write_file_bytes(backups() / name, "keep");

  ASSERT_TRUE(save_settings(parse(R"({"nodes": {"a": 1}})"), true));
  std::vector<fs::path> kept = list_settings_backups();
  // Eleven old backups and the new one make twelve, so two go: SETTINGS-1.JSON, whose lower-case
  // name sorts below the 2020 names, and old[0].
  ASSERT_EQ(kept.size(), kBackupsKept);
  EXPECT_GT(kept[0].filename().string(), "settings-2021");
  for (std::size_t i = 1; i < kept.size(); ++i) {
    // Entry 0 is the new backup, so entry 1 is old[9] and entry 9 is old[1].
    EXPECT_EQ(kept[i].filename().string(), old[10 - i]);
  }
  for (const std::string& name : unrelated) EXPECT_TRUE(fs::exists(backups() / name)) << name;
  EXPECT_FALSE(fs::exists(backups() / "SETTINGS-1.JSON"));
  EXPECT_FALSE(fs::exists(backups() / old[0]));
}

TEST_F(SettingsSave, BackupsAreListedNewestNameFirst) {
  // The backups folder does not exist yet, which counts as having no backups.
  EXPECT_TRUE(list_settings_backups().empty());
  // A folder is listed too, because only the name is tested.
  fs::create_directories(backups() / "settings-dir.json");
  for (const char* name : {"settings-b.json", "Settings-C.Json", "settings-a.json", "settings-.json", "x.json"}) {
    write_file_bytes(backups() / name, "");
  }
  std::vector<std::string> names;
  for (const fs::path& p : list_settings_backups()) names.push_back(p.filename().string());
  // Compared in lower case, `C` falls between `dir` and `b`. The dot in `settings-.json` sorts
  // below the letters, which puts that name last.
  EXPECT_EQ(names, (std::vector<std::string>{"settings-dir.json", "Settings-C.Json", "settings-b.json",
                                             "settings-a.json", "settings-.json"}));
}

// An entry that cannot be read in the middle of the listing is passed over: the backups
// after it are still listed, so the pruning and the restore offer see them all.
TEST_F(SettingsSave, AnUnreadableEntryIsPassedOverAndTheListingGoesOn) {
  const fs::path folder = backups();
  const std::error_code unreadable = std::make_error_code(std::errc::io_error);
  // The listing is made up and nothing of it exists on disk, so read errors can be placed exactly
  // where they are wanted. The upper-case name has to sort by its number, between the other two.
  const std::vector<FolderListingStep> listing = {
      folder / "settings-20200101-000000-000001.json", std::unexpected(unreadable),
      folder / "notes.txt",                            folder / "settings-20200101-000000-000003.json",
      std::unexpected(unreadable),                     folder / "SETTINGS-20200101-000000-000002.JSON",
  };
  std::vector<std::string> names;
  for (const fs::path& p : settings_backups_among(listing)) names.push_back(p.filename().string());
  EXPECT_EQ(names, (std::vector<std::string>{"settings-20200101-000000-000003.json",
                                             "SETTINGS-20200101-000000-000002.JSON",
                                             "settings-20200101-000000-000001.json"}));
}

// Three failures follow one another in the same folder, so each block clears away its obstacle
// before the next begins.
TEST_F(SettingsSave, FailuresLeaveTheFileAsItWas) {
  ASSERT_TRUE(save_settings(parse(R"({"nodes": {}})"), false));
  const std::string before = content();

  // `backups` cannot be made: a file holds its name.
  write_file_bytes(backups(), "");
  auto blocked = save_settings(parse(R"({"nodes": {"a": 1}})"), true);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().kind(), SettingsStoreError::Kind::App);
  // The backup is made before the file is replaced, so its failure leaves the old text in place.
  EXPECT_EQ(content(), before);
  fs::remove(backups());

  // A secret that cannot be protected.
  {
    FakeProtection fake;
    ScopedDataProtectionOverride use(fake);
    // Protection comes before the backup and the write, so a refusal here has changed nothing on
    // disk.
    fake.refuse = true;
    auto refused = save_settings(parse(R"({"nodes": {"a": {"password": "never-seen"}}})"), true);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().app_error().code, ErrorCode::io_error);
    EXPECT_EQ(content(), before);
  }
  // The refused save had asked for a backup too, but ended before that step.
  EXPECT_FALSE(fs::exists(backups()));

  // settings.json is a folder: no backup is made of it, and the final move fails.
  fs::remove(file());
  // The entry inside keeps the folder from being empty, so it cannot simply give way to the new
  // file.
  fs::create_directories(file() / "inside");
  auto moved = save_settings(parse(R"({"nodes": {}})"), true);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().kind(), SettingsStoreError::Kind::App);
  EXPECT_TRUE(fs::is_directory(file()));
  // The temporary file is gone as well after the failed move, and no backups folder was made.
  EXPECT_EQ(names_in(data.path()), (std::vector<std::string>{"settings.json"}));
}

// A plain file stands where a parent folder is needed, so creating the data folder fails before
// anything is protected or written. The system's own text, here error 20, reaches the caller
// unchanged.
TEST(SettingsSaveFolder, ADataFolderThatCannotBeMadeIsAnIoError) {
  UserSession user;
  crypto::testing::TempDir dir;
  write_file_bytes(dir.path() / "file", "");
  ScopedDataDirOverride use(dir.path() / "file" / "data");
  auto saved = save_settings(parse(R"({"nodes": {}})"), true);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind(), SettingsStoreError::Kind::App);
  EXPECT_EQ(saved.error().app_error().code, ErrorCode::io_error);
  EXPECT_EQ(saved.error().text(), "Not a directory (os error 20)");
}

TEST_F(SettingsSave, OverlappingSavesEndWithTheLaterDocument) {
  FakeProtection fake;
  ScopedDataProtectionOverride use(fake);
  // From here on, a call to protect a secret waits until release().
  fake.hold();
  const fs::path folder = data.path();
  // The first save waits inside the protection of its secret.
  std::jthread first([&] {
    // Each thread sets the override for itself, as save_settings_in_background does for its own
    // thread.
    ScopedDataDirOverride same(folder);
    EXPECT_TRUE(save_settings(parse(R"({"nodes": {"a": {"password": "first"}}})"), true));
  });
  // The first save now holds the save lock, so the second cannot have started before it.
  fake.wait_until_entered();
  std::jthread second([&] {
    ScopedDataDirOverride same(folder);
    // This document has no secret and would not stop in the protection; only the lock holds it
    // back.
    EXPECT_TRUE(save_settings(parse(R"({"nodes": {}, "routes": ["second"]})"), true));
  });
  // Give the second save every chance to overtake.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  fake.release();
  // Both threads have to be finished before the file and the backups are read.
  first.join();
  second.join();
  // Had the second save overtaken the first, the file would now hold the first document.
  EXPECT_NE(content().find("second"), std::string::npos);
  // The first document went to the backup when the second replaced it.
  std::vector<fs::path> made = list_settings_backups();
  ASSERT_EQ(made.size(), 1u);
  // The protected text can only come from the first document, as the second has no secret.
  EXPECT_NE(read_file_bytes(made[0]).find("dpapi:v1:"), std::string::npos);
}

}  // namespace
}  // namespace tarvel::settings
