/*
 * Pins down how policy state and the ownership record combine: what the status reports, what
 * pruning keeps and what a repair or an undo would change. Most cases build a BrowserPolicyState
 * by hand and pass it to the pure functions. One test reads planted files through a replaced
 * policy root, and another takes a real draft from creation to commit in a temporary folder.
 */
#include "desktop/browser/webrtc_policy_state.h"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>

#include "common/json/reader.h"
#include "tests/helpers/child_process.h"

namespace tarvel::browser {
namespace {

namespace fs = std::filesystem;
using VK = PolicyValueState::Kind;
using KK = PolicyKeyState::Kind;

// Dereferences without a check, so it is meant for literals that parse.
json::Value j(std::string_view text) { return *json::parse_json_text(text); }

// Key indices: 0 /etc/opt, 1 chrome, 2 chrome/policies, 3 chrome/policies/managed, 4 edge,
// 5 edge/policies, 6 edge/policies/managed, 7 /etc/chromium, 8 its policies, 9 its managed.
BrowserPolicyState chrome_written(std::uint32_t policies_subkeys) {
  // Builds the folders as they stand after Chrome's policy was written: one file in the managed
  // folder and one subfolder in each folder above it. The argument sets how many subfolders
  // chrome/policies holds, so 2 would stand for a neighbour beside managed.
  BrowserPolicyState state;
  state.values[0] = {VK::Protected, {}};
  state.keys[0] = {KK::Present, 0, 1, {}};
  state.keys[1] = {KK::Present, 0, 1, {}};
  state.keys[2] = {KK::Present, 0, policies_subkeys, {}};
  state.keys[3] = {KK::Present, 1, 0, {}};
  return state;
}

TEST(WebRtcPolicyStatus, UndoNeedsSomethingOfOursStillInPlace) {
  Backup ours{{"Chrome"}, {"/etc/opt/chrome/policies", "/etc/opt/chrome/policies/managed"}};
  EXPECT_EQ(*webrtc_policy_status(chrome_written(1), ours).get("can_undo"), json::Value(true));
  // Only the folders: removable only while they would be empty.
  Backup folders_only{{}, {"/etc/opt/chrome/policies", "/etc/opt/chrome/policies/managed"}};
  // The managed folder still holds one file and the record does not claim Chrome's value, so the
  // undo could not empty it.
  EXPECT_EQ(*webrtc_policy_status(chrome_written(1), folders_only).get("can_undo"), json::Value(false));
  // With the file gone, managed is empty. The one subfolder of chrome/policies is managed itself,
  // which is also claimed, so both folders can go.
  BrowserPolicyState emptied = chrome_written(1);
  emptied.values[0] = {};
  emptied.keys[3].values = 0;
  EXPECT_EQ(*webrtc_policy_status(emptied, folders_only).get("can_undo"), json::Value(true));
  // A value someone else changed is not ours to take back.
  BrowserPolicyState changed = chrome_written(1);
  changed.values[0] = {VK::Foreign, "default"};
  changed.keys[3].values = 1;
  EXPECT_EQ(*webrtc_policy_status(changed, Backup{{"Chrome"}, {}}).get("can_undo"), json::Value(false));

  // A foreign value is listed apart: Chrome is neither among the browsers that are set nor among
  // the missing ones. With nothing unreadable the error member is absent, not an empty text.
  json::Value status = webrtc_policy_status(changed, Backup{});
  EXPECT_EQ(*status.get("enabled"), json::Value(false));
  EXPECT_EQ(*status.get("browsers"), j("[]"));
  EXPECT_EQ(*status.get("missing"), j(R"(["Edge", "Chromium"])"));
  EXPECT_EQ(*status.get("external"), j(R"([{"browser": "Chrome", "value": "default"}])"));
  EXPECT_EQ(status.get("error"), nullptr);

  // Chrome and Chromium are protected, but one unreadable browser is enough to turn enabled off.
  // The value's error and the folder's error are joined into one text, values first.
  BrowserPolicyState all;
  for (auto& v : all.values) v = {VK::Protected, {}};
  all.values[1] = {VK::Unreadable, "denied"};
  all.keys[9] = {KK::Unreadable, 0, 0, "gone"};
  json::Value partly = webrtc_policy_status(all, Backup{{}, {"/etc/chromium/policies/managed"}});
  EXPECT_EQ(*partly.get("enabled"), json::Value(false));
  EXPECT_EQ(*partly.get("error"),
            json::Value("无法读取 Edge 的 WebRTC 策略：denied。无法检查策略文件夹 /etc/chromium/policies/managed：gone"));
}

TEST(WebRtcPolicyState, ReadsEveryPolicyFileOfTheFolders) {
  testing::TempDir root;
  auto plant = [&](const std::string& path, const std::string& text) {
    fs::path file = fs::path(root.path()) / path;
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text;
  };
  // Chrome gets one file with the protecting value and one with another value, and the differing
  // one decides: the state is Foreign, with the object shown as compact JSON. The .txt file takes
  // no part in the value.
  plant("etc/opt/chrome/policies/managed/a.json", R"({"WebRtcIPHandling": "disable_non_proxied_udp"})");
  plant("etc/opt/chrome/policies/managed/b.json", R"({"WebRtcIPHandling": {"x": 1}})");
  plant("etc/opt/chrome/policies/managed/c.txt", R"({"WebRtcIPHandling": "ignored"})");
  // A file that does not parse makes Edge unreadable instead of absent, so a broken file is not
  // taken for a missing policy.
  plant("etc/opt/edge/policies/managed/site.json", "{not json");
  plant("etc/chromium/policies/managed/tarvel-webrtc.json", R"({"WebRtcIPHandling": "disable_non_proxied_udp"})");
  fs::create_directories(fs::path(root.path()) / "etc/chromium/policies/recommended");
  set_policy_root_for_tests(root.path());
  BrowserPolicyState state = read_browser_policy_values();
  // The root is shared by the whole process, so it is put back before the checks below can end the
  // test.
  set_policy_root_for_tests({});
  EXPECT_EQ(state.values[0].kind, VK::Foreign);
  EXPECT_EQ(state.values[0].text, R"({"x":1})");
  EXPECT_EQ(state.values[1].kind, VK::Unreadable);
  EXPECT_EQ(state.values[2].kind, VK::Protected);
  EXPECT_EQ(state.keys[3].kind, KK::Present);
  // The folder count takes in the .txt file too (a.json, b.json and c.txt make 3), because
  // whatever lies in a folder stops it from being empty.
  EXPECT_EQ(state.keys[3].values, 3u);
  // The two subfolders are managed, created for the planted file, and recommended.
  EXPECT_EQ(state.keys[8].subkeys, 2u);
  EXPECT_EQ(state.keys[8].values, 0u);

  testing::TempDir data;
  // The record is given as a pair of lists, with Edge named twice; the set keeps it once.
  std::ofstream(fs::path(data.path()) / "webrtc-policy-ownership-S-1-22-1-5.json") << R"([["Edge","Chrome","Edge"],["/etc/opt"]])";
  auto backup = read_webrtc_policy_backup(data.path(), "S-1-22-1-5");
  ASSERT_TRUE(backup);
  EXPECT_EQ(backup->created_values, (std::set<std::string>{"Chrome", "Edge"}));
  EXPECT_EQ(backup->created_keys, (std::set<std::string>{"/etc/opt"}));
  // Refused here are blank text, a missing member, an entry that is not a string, and a member
  // given twice.
  for (const char* bad : {"   ", R"({"created_values": []})", R"({"created_values": [], "created_keys": [1]})",
                          R"({"created_values": [], "created_values": [], "created_keys": []})"}) {
    auto refused = parse_webrtc_policy_backup(bad);
    EXPECT_FALSE(refused) << bad;
    if (!refused) {
      EXPECT_EQ(settings::error_code(refused.error()), "invalid_json") << bad;
    }
  }
}

}  // namespace
}  // namespace tarvel::browser

namespace tarvel::browser {
namespace {

TEST(WebRtcPolicyRecord, UserIdsAndPruningKeepOnlyWhatStillHolds) {
  // The accepted list reaches both upper limits: 4294967295 (32 bits) for a sub-authority and
  // 281474976710655 (48 bits) for the authority.
  for (const char* sid : {"S-1-22-1-0", "S-1-22-1-65534", "S-1-5-21-1-2-3-4294967295", "S-1-0-0", "S-1-281474976710655-1"}) {
    EXPECT_TRUE(validate_sid_string(sid)) << sid;
  }
  // The refused list goes one past those limits and adds leading zeros, a lower-case s, another
  // revision, missing or too many parts, and a trailing space.
  for (const char* sid : {"", "S-1-22", "S-1-22-", "S-2-22-1", "s-1-22-1", "S-1-022-1", "S-1-22-01", "S-1-22-4294967296",
                          "S-1-281474976710656-1", "S-1-22-1-1-1-1-1-1-1-1-1-1-1-1-1-1-1-1", "S-1-22-1-x", "S-1-22-1-0 "}) {
    auto refused = validate_sid_string(sid);
    ASSERT_FALSE(refused) << sid;
    EXPECT_EQ(refused.error().message, "调用者的用户标识（SID）格式无效。");
  }

  BrowserPolicyState state;
  state.values[0] = {VK::Protected, {}};
  state.values[1] = {VK::Foreign, "default"};
  state.values[2] = {VK::Unreadable, "denied"};
  state.keys[1] = {KK::Present, 0, 1, {}};
  state.keys[8] = {KK::Unreadable, 0, 0, "denied"};
  // Edge goes because its value is now foreign, /etc/opt because the folder is absent, and Firefox
  // and /tmp because the fixed tables do not list them. Chromium and /etc/chromium/policies stay:
  // a failed read does not prove that the claim has ended.
  Backup owner{{"Chrome", "Edge", "Chromium", "Firefox"}, {"/etc/opt", "/etc/opt/chrome", "/etc/chromium/policies", "/tmp"}};
  prune_policy_record(owner, state);
  EXPECT_EQ(owner.created_values, (std::set<std::string>{"Chrome", "Chromium"}));
  EXPECT_EQ(owner.created_keys, (std::set<std::string>{"/etc/chromium/policies", "/etc/opt/chrome"}));
  EXPECT_EQ(webrtc_policy_record_text(owner),
            R"({"created_values":["Chrome","Chromium"],"created_keys":["/etc/chromium/policies","/etc/opt/chrome"]})");

  // A repair fills only what is missing; an undo takes its files before their folders.
  BrowserPolicyState none;
  EXPECT_EQ(plan_policy_changes(false, none, Backup{}).set, (std::vector<int>{0, 1, 2}));
  // Protected, foreign and unreadable values are none of them absent, so a repair has nothing to
  // fill and overwrites nothing.
  EXPECT_TRUE(plan_policy_changes(false, state, Backup{}).empty());
  PolicyPlan undo = plan_policy_changes(true, chrome_written(1), Backup{{"Chrome"}, {"/etc/opt/chrome/policies/managed",
                                                                                 "/etc/opt/chrome/policies", "/etc/opt/chrome"}});
  EXPECT_EQ(undo.remove, (std::vector<int>{0}));
  // The deepest folder comes first, since a folder can be removed only once it is empty. /etc/opt,
  // index 0, is not claimed and so stays out of the plan.
  EXPECT_EQ(undo.remove_keys, (std::vector<int>{3, 2, 1}));
}

TEST(WebRtcPolicyRecord, TheDraftIsATmpFileOfSixRandomLettersAndDigitsBesideTheRecord) {
  testing::TempDir dir;
  auto draft = PolicyRecordDraft::create_in(dir.path());
  ASSERT_TRUE(draft) << draft.error().message;
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) names.push_back(entry.path().filename().string());
  ASSERT_EQ(names.size(), 1u);
  const std::string& name = names[0];
  // Four characters of ".tmp" and six random ones make 10.
  ASSERT_EQ(name.size(), 10u) << name;
  EXPECT_EQ(name.substr(0, 4), ".tmp") << name;
  for (char c : name.substr(4)) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << name;
  Backup owner;
  ASSERT_TRUE(draft->commit(std::filesystem::path(dir.path()) / "record.json", owner));
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(dir.path()) / "record.json"));
  // The commit renames the temporary file, so its old name must be gone.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(dir.path()) / name));
}

}  // namespace
}  // namespace tarvel::browser
