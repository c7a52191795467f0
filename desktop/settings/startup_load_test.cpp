/*
 * Runs whole starts against real files in temporary folders and checks the boxes shown, the lines
 * logged and the files left behind. Message boxes are answered from a script, and failing moves
 * come from a rename function passed in by the test. The fixture supplies the user session, the
 * data folder and backups whose passwords tell them apart.
 */
#include "desktop/settings/startup_load.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "common/crypto/digest.h"
#include "common/crypto/test_support.h"
#include "desktop/settings/app_dir.h"
#include "desktop/settings/builtin_nodes.h"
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

// Cut off inside the `nodes` object. The text is 11 characters long, which is the column named in
// the expected message.
const std::string kBad = "{\"nodes\": {";
const std::string kBadText = std::string(kUnreadablePrefix) + "EOF while parsing an object at line 1 column 11";

// Sorted because a directory is walked in no fixed order, and the tests compare or index the names
// by position.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// `use_app` is built from `app`, so it must stay declared after it: members are made in this order
// and destroyed in reverse.
class StartupLoad : public ::testing::Test {
 protected:
  UserSession user;
  DataFolder data;
  TempDir app;  // no legacy file in it
  ScopedAppDirOverride use_app{app.path()};

  // Tests write settings.json straight into this folder, before the code under test has had a
  // chance to make it.
  void SetUp() override { fs::create_directories(data.path()); }
  fs::path file() const { return settings_path(); }
  fs::path backups() const { return data.path() / "backups"; }

  // A document with the build's own built-in node, as the store writes it, so that the
  // repair after a restore has nothing to change.
  std::string stored(int n) {
    // The number ends up in the password, so 3 gives "pw-3" and a test can tell which backup came
    // back.
    json::Value doc = parse(R"({"nodes": {"mine": {"type": "ss", "password": "pw-)" + std::to_string(n) +
                            R"("}}, "routes": [], "monitor_enabled": true})");
    doc.get("nodes")->as_object().push_back(std::string(builtin_node_name), builtin_node(nullptr));
    EXPECT_TRUE(save_settings(doc, false));
    std::string bytes = read_file_bytes(file());
    // Only the bytes are wanted: the file is removed so that a test starts without settings.json
    // until it writes its own.
    fs::remove(file());
    return bytes;
  }

  // Three backups, the newest first in the returned list.
  std::vector<std::string> three_backups() {
    std::vector<std::string> contents;
    fs::create_directories(backups());
    // Counts down, so contents[0] belongs to settings-20260103, the newest, and contents[2] to
    // settings-20260101.
    for (int i = 3; i >= 1; --i) {
      contents.push_back(stored(i));
      write_file_bytes(backups() / ("settings-2026010" + std::to_string(i) + "-120000-000000.json"), contents.back());
    }
    return contents;
  }
};

// Saved before the document is returned, or beside the caller once it waits for the save.
TEST_F(StartupLoad, AFreshDataFolderGetsTheBuiltinNodeSaved) {
  for (BuiltinNodeSave save : {BuiltinNodeSave::before_return, BuiltinNodeSave::in_background}) {
    SCOPED_TRACE(save == BuiltinNodeSave::in_background ? "in the background" : "before returning");
    // Clears what the previous mode saved; otherwise the second pass would find the node in place
    // and save nothing.
    fs::remove_all(data.path());
    fs::create_directories(data.path());
    LogCapture logs;
    ScriptedBoxes boxes;
    auto doc = load_settings_at_startup(boxes, rename_file, save);
    ASSERT_TRUE(doc);
    // In background mode the file and the log line are sure to exist only after this wait.
    wait_for_background_save();
    EXPECT_TRUE(boxes.boxes.empty());
    // With no settings.json the load gives the default document, and the update adds the built-in
    // node to its empty `nodes`.
    EXPECT_EQ(dump(*doc), R"({"nodes": {"隧道Y": )" + dump(builtin_node(nullptr)) + R"(}, "routes": []})");
    EXPECT_EQ(dump(load_settings_file().value()), dump(*doc));
    // The save asks for a backup, but on a fresh folder there is no earlier file to keep.
    EXPECT_FALSE(fs::exists(backups()));
    EXPECT_EQ(logs.lines(), (std::vector<std::string>{"INFO tarvel.shell: 已更新内置节点"}));
    // The next start finds it as it is and saves nothing.
    const std::string bytes = read_file_bytes(file());
    LogCapture again;
    ASSERT_TRUE(load_settings_at_startup(boxes, rename_file, save));
    wait_for_background_save();
    EXPECT_TRUE(again.lines().empty());
    EXPECT_EQ(read_file_bytes(file()), bytes);
  }
}

// A commit made at once after the start is never overwritten by the start's own save.
TEST_F(StartupLoad, ASaveRightAfterABackgroundStartupSaveIsNeverOvertaken) {
  // The outcome would depend on how two threads happen to interleave, so the race is run twenty
  // times.
  for (int trial = 0; trial < 20; ++trial) {
    fs::remove_all(data.path());
    fs::create_directories(data.path());
    ScriptedBoxes boxes;
    auto doc = load_settings_at_startup(boxes, rename_file, BuiltinNodeSave::in_background);
    ASSERT_TRUE(doc);
    doc->get("nodes")->as_object().push_back("mine", parse(R"({"type": "ss", "password": "pw"})"));
    // Called while the startup save may still be running. It has to wait for that one; if it went
    // first, the older document without `mine` would end up on disk.
    ASSERT_TRUE(save_settings(*doc, true));
    wait_for_background_save();
    ASSERT_NE(load_settings_file().value().get("nodes")->get("mine"), nullptr) << "trial " << trial;
  }
}

TEST_F(StartupLoad, YesRestoresTheNewestBackupAndKeepsTheBadFile) {
  std::vector<std::string> contents = three_backups();
  write_file_bytes(file(), kBad);
  LogCapture logs;
  // One yes, for the newest backup.
  ScriptedBoxes boxes({true});
  auto doc = load_settings_at_startup(boxes);
  ASSERT_TRUE(doc);
  ASSERT_EQ(boxes.boxes.size(), 1u);
  EXPECT_TRUE(boxes.boxes[0].question);
  EXPECT_EQ(boxes.boxes[0].text,
            kBadText + "\n\n要从备份 settings-20260103-120000-000000.json 恢复吗？无法读取的文件会改名保留。");
  // The bytes match exactly because the backup already holds the built-in node, so no save follows
  // the restore.
  EXPECT_EQ(read_file_bytes(file()), contents[0]);
  // The returned document carries the password in plain form, and "pw-3" shows that it is the
  // newest backup's.
  EXPECT_EQ(*doc->get("nodes")->get("mine")->get("password"), json::Value("pw-3"));

  std::vector<std::string> names = names_in(data.path());
  // Exactly three names also shows that the temporary copy is gone. They sort as backups,
  // settings.json, settings.unreadable-, since "j" comes before "u".
  ASSERT_EQ(names.size(), 3u) << ::testing::PrintToString(names);
  EXPECT_EQ(names[0], "backups");
  EXPECT_EQ(names[1], "settings.json");
  ASSERT_TRUE(names[2].starts_with("settings.unreadable-")) << names[2];
  // The time in the name is the moment of the run, so only its length is compared; the stamp has a
  // fixed width of 22 characters.
  EXPECT_EQ(names[2].size(), std::string("settings.unreadable-20260101-120000-000000.json").size());
  EXPECT_EQ(read_file_bytes(data.path() / names[2]), kBad);
  // Backups are only read.
  EXPECT_EQ(list_settings_backups().size(), 3u);
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{
                              "ERROR tarvel.shell: 设置无法读取：" + kBadText,
                              "WARNING tarvel.shell: 已从备份 settings-20260103-120000-000000.json 恢复设置",
                          }));
}

TEST_F(StartupLoad, ABadBackupIsReportedAndTheNextOneOffered) {
  std::vector<std::string> contents = three_backups();
  // Valid JSON but not a settings object, so the copy can be made and then fails the check, before
  // anything is moved.
  write_file_bytes(backups() / "settings-20260103-120000-000000.json", "[]");
  write_file_bytes(file(), kBad);
  const auto hash = crypto::sha256(read_file_bytes(file()));
  // Yes to the backup of the 3rd, no to that of the 2nd. The box between them reports the failure
  // and asks nothing.
  ScriptedBoxes boxes({true, false});
  EXPECT_FALSE(load_settings_at_startup(boxes));
  ASSERT_EQ(boxes.boxes.size(), 3u);
  EXPECT_EQ(boxes.boxes[1].text, "从备份 settings-20260103-120000-000000.json 恢复失败：" +
                                     std::string(kIncompleteMessage) + "\n\n当前设置文件没有改动。");
  EXPECT_FALSE(boxes.boxes[1].question);
  EXPECT_EQ(boxes.boxes[2].text,
            kBadText + "\n\n要从备份 settings-20260102-120000-000000.json 恢复吗？无法读取的文件会改名保留。");
  EXPECT_EQ(crypto::sha256(read_file_bytes(file())), hash);
  // Neither a leftover temporary copy nor a settings.unreadable file: the check failed before the
  // first rename.
  EXPECT_EQ(names_in(data.path()), (std::vector<std::string>{"backups", "settings.json"}));
}

TEST_F(StartupLoad, AFifoNamedLikeABackupFailsAtOnceAndTheNextOneIsOffered) {
  three_backups();
  // The date of the 4th sorts above the three real backups, so this entry is offered first.
  const std::string fifo = "settings-20260104-120000-000000.json";
  ASSERT_EQ(::mkfifo((backups() / fifo).c_str(), 0600), 0);
  write_file_bytes(file(), kBad);
  ScriptedBoxes boxes({true, false});
  // No writer ever opens the FIFO: a read that waited for one would never end.
  EXPECT_FALSE(load_settings_at_startup(boxes));
  ASSERT_EQ(boxes.boxes.size(), 3u);
  EXPECT_EQ(boxes.boxes[0].text, kBadText + "\n\n要从备份 " + fifo + " 恢复吗？无法读取的文件会改名保留。");
  EXPECT_TRUE(boxes.boxes[1].text.starts_with("从备份 " + fifo + " 恢复失败：")) << boxes.boxes[1].text;
  // The error comes from reading the entry, so settings.json has not been touched and the next
  // backup can be offered.
  EXPECT_NE(boxes.boxes[1].text.find("not a regular file"), std::string::npos) << boxes.boxes[1].text;
  EXPECT_EQ(boxes.boxes[2].text,
            kBadText + "\n\n要从备份 settings-20260103-120000-000000.json 恢复吗？无法读取的文件会改名保留。");
  EXPECT_EQ(names_in(data.path()), (std::vector<std::string>{"backups", "settings.json"}));
}

TEST_F(StartupLoad, WithoutBackupsNoQuestionIsAsked) {
  // Both an unparsable file and one of version 4, above the supported 3, take the path that may
  // offer a backup; with none there, the start ends after one plain message.
  const struct {
    std::string content;
    std::string text;
  } cases[] = {
      {kBad, kBadText},
      {R"({"version": 4, "nodes": {}, "routes": []})", std::string(kNewerVersionMessage)},
  };
  for (const auto& c : cases) {
    write_file_bytes(file(), c.content);
    // A yes is ready, but the single box must not be a question.
    ScriptedBoxes boxes({true});
    EXPECT_FALSE(load_settings_at_startup(boxes));
    ASSERT_EQ(boxes.boxes.size(), 1u);
    EXPECT_FALSE(boxes.boxes[0].question);
    EXPECT_EQ(boxes.boxes[0].text, c.text + "\n\n没有可用的备份。\n设置文件：" + file().string());
  }
  // A newer file with backups: its message leads the question.
  three_backups();
  // The same version 4 content again, now with three backups to offer.
  write_file_bytes(file(), cases[1].content);
  ScriptedBoxes boxes;
  EXPECT_FALSE(load_settings_at_startup(boxes));
  ASSERT_EQ(boxes.boxes.size(), 1u);
  EXPECT_TRUE(boxes.boxes[0].text.starts_with(std::string(kNewerVersionMessage) + "\n\n要从备份 "));
}

// Backups exist and a yes is scripted, yet neither is used: a credentials error ends the start
// before the backup question.
TEST_F(StartupLoad, SecretsOfAnotherAccountStopTheStartWithoutAQuestion) {
  three_backups();
  ASSERT_TRUE(save_settings(parse(R"({"nodes": {"a": {"password": "alice"}}, "routes": []})"), false));
  // Opened after the save, so the password was protected under the fixture's session and cannot be
  // decrypted in this one.
  UserSession bob;
  LogCapture logs;
  ScriptedBoxes boxes({true});
  EXPECT_FALSE(load_settings_at_startup(boxes));
  ASSERT_EQ(boxes.boxes.size(), 1u);
  EXPECT_FALSE(boxes.boxes[0].question);
  EXPECT_EQ(boxes.boxes[0].text, std::string(kCredentialsMessage) +
                                     "\n\n请在保存这些设置的系统账户中打开 Tarvel。\n设置文件：" + file().string());
  EXPECT_EQ(logs.lines(),
            (std::vector<std::string>{"ERROR tarvel.shell: 设置中的凭据无法解密：" + std::string(kCredentialsMessage)}));
}

TEST_F(StartupLoad, ABackupWithAnOddNameIsOfferedUnderARepairedName) {
  fs::create_directories(backups());
  // The byte 0xFF never occurs in UTF-8. It stays in the name on disk, while the text shown to the
  // user has U+FFFD in its place.
  write_file_bytes(backups() / "settings-\xFF.json", stored(1));
  write_file_bytes(file(), kBad);
  ScriptedBoxes boxes({false});
  EXPECT_FALSE(load_settings_at_startup(boxes));
  ASSERT_EQ(boxes.boxes.size(), 1u);
  EXPECT_NE(boxes.boxes[0].text.find("要从备份 settings-\uFFFD.json 恢复吗？"), std::string::npos);
}

TEST_F(StartupLoad, AFailedFinalMovePutsTheBadFileBack) {
  three_backups();
  write_file_bytes(file(), kBad);
  // The move of the checked copy onto settings.json fails; moving the bad file back works.
  RenameFile rename = [](const fs::path& from, const fs::path& to) {
    // Matches the source name of the checked copy, so of the three moves only the second fails:
    // settings.json aside works, copy into place fails, the file moved back works.
    if (from.filename().string().starts_with(".settings-restore-")) return std::make_error_code(std::errc::io_error);
    return rename_file(from, to);
  };
  ScriptedBoxes boxes({true, false});
  EXPECT_FALSE(load_settings_at_startup(boxes, rename));
  ASSERT_EQ(boxes.boxes.size(), 3u);
  // The report can say that the file is unchanged because the move back succeeded, which also
  // leaves `stranded` empty and lets the next backup be offered.
  EXPECT_EQ(boxes.boxes[1].text, "从备份 settings-20260103-120000-000000.json 恢复失败：Input/output error (os error 5)"
                                 "\n\n当前设置文件没有改动。");
  EXPECT_EQ(read_file_bytes(file()), kBad);
  // The temporary copy is removed on this path as well, and the aside name is gone again.
  EXPECT_EQ(names_in(data.path()), (std::vector<std::string>{"backups", "settings.json"}));
}

TEST_F(StartupLoad, SettingsThatCannotBeMovedBackStopTheStartAndAreNamed) {
  three_backups();
  write_file_bytes(file(), kBad);
  RenameFile rename = [](const fs::path& from, const fs::path& to) {
    // Only the move away from settings.json works. The copy then fails to take its place, and so
    // does the aside file on its way back.
    if (from.filename() == "settings.json") return rename_file(from, to);
    return std::make_error_code(std::errc::io_error);
  };
  // The second yes goes unused: the start stops at the report and does not offer the backup of the
  // 2nd.
  ScriptedBoxes boxes({true, true});
  EXPECT_FALSE(load_settings_at_startup(boxes, rename));
  ASSERT_EQ(boxes.boxes.size(), 2u);
  std::vector<std::string> names = names_in(data.path());
  // Just `backups` and the aside file, so the temporary copy was discarded even though the move
  // back failed.
  ASSERT_EQ(names.size(), 2u);
  ASSERT_TRUE(names[1].starts_with("settings.unreadable-"));
  EXPECT_EQ(read_file_bytes(data.path() / names[1]), kBad);
  // The message gives the full path of the aside file, the one place where the settings can still
  // be found.
  EXPECT_EQ(boxes.boxes[1].text, "从备份 settings-20260103-120000-000000.json 恢复失败：Input/output error (os error 5)"
                                 "\n\n设置文件已被改名，未能移回原处。你的设置保存在：\n" +
                                     (data.path() / names[1]).string() + "\n请把它改回 settings.json 后再启动 Tarvel。");
  // Nothing was written in settings.json's place.
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(StartupLoad, AFailedBuiltinNodeSaveIsLoggedAndTheRepairedDocumentUsed) {
  // Saved without the built-in node, so the start has something to update and therefore to save.
  ASSERT_TRUE(save_settings(parse(R"({"nodes": {}, "routes": []})"), false));
  // A plain file under the folder's name makes the backup step fail, and the save with it, while
  // the load lists no backups and works as usual.
  write_file_bytes(backups(), "a file where the folder should be");
  LogCapture logs;
  ScriptedBoxes boxes;
  auto doc = load_settings_at_startup(boxes);
  ASSERT_TRUE(doc);
  EXPECT_NE(doc->get("nodes")->get(builtin_node_name), nullptr);
  auto lines = logs.lines();
  // The one line is the failed save: the load itself had nothing to report.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("WARNING tarvel.shell: 保存内置节点失败：")) << lines[0];
  // The node is in the returned document but not on disk; the old settings.json was left in place
  // because its backup could not be kept.
  EXPECT_EQ(load_settings_file().value().get("nodes")->get(builtin_node_name), nullptr);
}

}  // namespace
}  // namespace tarvel::settings
