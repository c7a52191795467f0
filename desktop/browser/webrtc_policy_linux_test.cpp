// Runs only inside the private mount namespace its ctest entry sets up, with fresh tmpfs
// over /etc/opt and /etc/chromium, so the real policy folders of the machine stay untouched.
#include "desktop/browser/webrtc_policy.h"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/json/reader.h"
#include "desktop/browser/webrtc_policy_state.h"
#include "tests/helpers/child_process.h"

namespace tarvel::browser {
namespace {

namespace fs = std::filesystem;

std::string read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The test elevator runs the staged helper directly (the test already runs as root) and
// notes each call; `answer` replaces the helper.
class PolicyMachine {
 public:
  explicit PolicyMachine(const std::string& answer = {}) : root_(fs::canonical(dir_.path())) {
    for (const char* top : {"/etc/opt", "/etc/chromium"}) {
      for (const auto& entry : fs::directory_iterator(top)) fs::remove_all(entry.path());
    }
    std::string body = "#!/bin/sh\necho call >> " + (root_ / "calls").string() + "\n" + (answer.empty() ? "exec \"$@\"\n" : answer + "\n");
    std::ofstream(root_ / "elevator") << body;
    fs::permissions(root_ / "elevator", fs::perms::owner_all);
    std::ofstream(root_ / "endpoints.json") << "{\"elevator\": \"" << (root_ / "elevator").string() << "\", \"install_root\": \""
                                            << TARVEL_STAGE_DIR << "\"}";
    ::setenv("TARVEL_TEST_ENDPOINTS", (root_ / "endpoints.json").c_str(), 1);
    fs::create_directories(root_ / "home");
    ::setenv("TARVEL_HOME", (root_ / "home").c_str(), 1);
  }
  ~PolicyMachine() {
    ::unsetenv("TARVEL_TEST_ENDPOINTS");
    ::unsetenv("TARVEL_HOME");
  }
  fs::path home() const { return root_ / "home"; }
  fs::path record() const { return root_ / "home" / ("webrtc-policy-ownership-" + *caller_sid_string() + ".json"); }
  std::size_t calls() const {
    std::string text = read_text(root_ / "calls");
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  }

 private:
  testing::TempDir dir_;
  fs::path root_;
};

// The calling thread without the power to pass file permissions while this lives, as a
// desktop process run by a user has none; the helper it starts regains it at exec as root.
class NoPermissionOverride {
 public:
  NoPermissionOverride() {
    EXPECT_EQ(::syscall(SYS_capget, &header_, saved_), 0);
    __user_cap_data_struct lowered[2] = {saved_[0], saved_[1]};
    for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) lowered[cap / 32].effective &= ~(1u << (cap % 32));
    EXPECT_EQ(::syscall(SYS_capset, &header_, lowered), 0);
  }
  ~NoPermissionOverride() { ::syscall(SYS_capset, &header_, saved_); }

 private:
  __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved_[2]{};
};

std::vector<std::string> temporaries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().filename().string().starts_with(".tmp")) names.push_back(entry.path().filename().string());
  }
  return names;
}

bool in_namespace() {
  const char* flag = std::getenv("TARVEL_POLICY_NAMESPACE");
  return flag != nullptr && std::string_view(flag) == "1";
}

const char* const kFiles[] = {"/etc/opt/chrome/policies/managed/tarvel-webrtc.json", "/etc/opt/edge/policies/managed/tarvel-webrtc.json",
                              "/etc/chromium/policies/managed/tarvel-webrtc.json"};

TEST(WebRtcPolicyRepair, RepairWritesThreeFilesAndUndoTakesBackOnlyItsOwn) {
  if (!in_namespace()) GTEST_SKIP() << "runs in its private mount namespace";
  PolicyMachine machine;
  auto repaired = apply_webrtc_policy(false);
  ASSERT_TRUE(repaired) << repaired.error().message;
  EXPECT_EQ(repaired->get("detail")->as_string(), "已写入 Chrome、Edge、Chromium 的 WebRTC 策略。已打开的浏览器需重启后生效。");
  EXPECT_EQ(*repaired->get("browsers"), *json::parse_json_text(R"(["Chrome","Edge","Chromium"])"));
  EXPECT_EQ(*repaired->get("policy")->get("enabled"), json::Value(true));
  EXPECT_EQ(read_text(kFiles[0]), R"({"WebRtcIPHandling": "disable_non_proxied_udp"})");
  EXPECT_EQ(read_text(kFiles[1]), R"({"WebRtcLocalhostIpHandling": "disable_non_proxied_udp"})");
  EXPECT_EQ(read_text(kFiles[2]), R"({"WebRtcIPHandling": "disable_non_proxied_udp"})");
  for (const char* file : kFiles) {
    struct stat info {};
    ASSERT_EQ(::stat(file, &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0644u) << file;
    ASSERT_EQ(::stat(fs::path(file).parent_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0755u) << file;
  }
  EXPECT_TRUE(read_text(machine.record())
                  .starts_with(R"({"created_values":["Chrome","Chromium","Edge"],"created_keys":["/etc/chromium/policies",)"))
      << read_text(machine.record());
  struct stat record_info {};
  ASSERT_EQ(::stat(machine.record().c_str(), &record_info), 0);
  EXPECT_EQ(record_info.st_mode & 0777, 0600u);

  // A second repair has nothing to do and asks for no rights.
  std::size_t calls = machine.calls();
  auto again = apply_webrtc_policy(false);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->get("detail")->as_string(), "浏览器已配置 WebRTC 防护。");
  EXPECT_EQ(machine.calls(), calls);

  auto undone = apply_webrtc_policy(true);
  ASSERT_TRUE(undone) << undone.error().message;
  EXPECT_EQ(*undone->get("removed_keys"), *json::parse_json_text(R"([
      "/etc/opt/chrome/policies/managed", "/etc/opt/chrome/policies", "/etc/opt/chrome",
      "/etc/opt/edge/policies/managed", "/etc/opt/edge/policies", "/etc/opt/edge",
      "/etc/chromium/policies/managed", "/etc/chromium/policies"])"));
  EXPECT_EQ(undone->get("detail")->as_string(),
            "已移除 Chrome、Edge、Chromium 的 WebRTC 策略。已打开的浏览器需重启后生效。 已清理 8 个 Tarvel 创建的空策略文件夹。");
  EXPECT_TRUE(fs::is_directory("/etc/opt"));
  EXPECT_TRUE(fs::is_directory("/etc/chromium"));
  EXPECT_FALSE(fs::exists("/etc/opt/chrome"));
  EXPECT_EQ(read_text(machine.record()), R"({"created_values":[],"created_keys":[]})");
}

TEST(WebRtcPolicyRepair, AnotherSourcesValueIsReportedAndNeverTouched) {
  if (!in_namespace()) GTEST_SKIP() << "runs in its private mount namespace";
  PolicyMachine machine;
  fs::create_directories("/etc/opt/edge/policies/managed");
  const std::string site = R"({"WebRtcLocalhostIpHandling": "default"})";
  std::ofstream("/etc/opt/edge/policies/managed/site.json") << site;
  auto status = webrtc_policy_status(read_browser_policy_values(), Backup{});
  EXPECT_EQ(*status.get("external"), *json::parse_json_text(R"([{"browser":"Edge","value":"default"}])"));
  EXPECT_EQ(*status.get("enabled"), json::Value(false));

  auto repaired = apply_webrtc_policy(false);
  ASSERT_TRUE(repaired) << repaired.error().message;
  EXPECT_NE(repaired->get("detail")->as_string().find("Edge 已有其他来源设置的 WebRTC 策略（值「default」），未修改。"), std::string::npos);
  EXPECT_FALSE(fs::exists(kFiles[1]));
  auto undone = apply_webrtc_policy(true);
  ASSERT_TRUE(undone) << undone.error().message;
  EXPECT_EQ(read_text("/etc/opt/edge/policies/managed/site.json"), site);
  EXPECT_TRUE(fs::is_directory("/etc/opt/edge/policies/managed"));
  EXPECT_FALSE(fs::exists("/etc/opt/chrome"));
}

TEST(WebRtcPolicyRepair, DeclinedPromptBadRecordAndPlantedLinkChangeNothing) {
  if (!in_namespace()) GTEST_SKIP() << "runs in its private mount namespace";
  {
    PolicyMachine declined("exit 126");
    auto cancelled = apply_webrtc_policy(false);
    ASSERT_TRUE(cancelled);
    EXPECT_EQ(*cancelled, *json::parse_json_text(R"({"cancelled":true,"detail":"已取消写入 WebRTC 策略。"})"));
    EXPECT_FALSE(fs::exists("/etc/opt/chrome"));
    EXPECT_FALSE(fs::exists(declined.record()));
    EXPECT_EQ(temporaries(declined.home()), std::vector<std::string>{});
  }
  {
    // A data folder the record cannot be written to stops the repair before the helper runs.
    PolicyMachine locked;
    fs::permissions(locked.home(), fs::perms::owner_read | fs::perms::owner_exec);
    std::expected<json::Value, settings::AppError> refused;
    {
      NoPermissionOverride user;
      refused = apply_webrtc_policy(false);
    }
    fs::permissions(locked.home(), fs::perms::owner_all);
    ASSERT_FALSE(refused);
    EXPECT_EQ(locked.calls(), 0u);
    for (const char* file : kFiles) EXPECT_FALSE(fs::exists(file)) << file;
    EXPECT_TRUE(fs::is_empty(locked.home()));
  }
  {
    PolicyMachine blank;
    std::ofstream(blank.record()) << "   ";
    auto refused = apply_webrtc_policy(false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(settings::error_code(refused.error()), "invalid_json");
    EXPECT_EQ(blank.calls(), 0u);
  }
  {
    // A link planted where a policy folder goes is never followed by the root write.
    PolicyMachine planted;
    testing::TempDir elsewhere;
    fs::create_directory_symlink(elsewhere.path(), "/etc/opt/chrome");
    auto refused = apply_webrtc_policy(false);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message.find("Chrome 仍缺少 WebRTC 策略值。"), std::string::npos) << refused.error().message;
    // Edge and Chromium written, their folders 4, 5, 6, 8 and 9 created, one operation failed.
    std::uint32_t receipt = 0x40000000u | 0x2u | 0x4u | 0x2000u;
    for (int k : {4, 5, 6, 8, 9}) receipt |= 1u << (3 + k);
    EXPECT_NE(refused.error().message.find(fmt::format("WebRTC 策略脚本执行失败（退出码 {}）。", receipt)), std::string::npos)
        << refused.error().message;
    EXPECT_TRUE(fs::is_empty(elsewhere.path()));
    EXPECT_TRUE(fs::exists(kFiles[2]));
    fs::remove("/etc/opt/chrome");
  }
}

TEST(WebRtcPolicyHelper, RefusesAnythingButItsOwnOperations) {
  if (!in_namespace()) GTEST_SKIP() << "runs in its private mount namespace";
  PolicyMachine machine;
  const std::string helper = std::string(TARVEL_STAGE_DIR) + "/bin/tarvel-elevated";
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {}, {"set:3"}, {"remove:9"}, {"rmdir:10"}, {"set:0", "remove:1"}, {"set:0", "rmdir:1"}, {"set:0", "set:0"},
           {"set:0;rm"}, {"/etc/passwd"}, {"set:-1"}}) {
    std::vector<std::string> argv{helper, "webrtc-policy"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto run = testing::run_command(argv);
    EXPECT_EQ(run.exit_code, 2) << run.output;
    EXPECT_EQ(run.output.find("exit "), std::string::npos);
  }
  // A file someone changed after our write is no longer ours to remove.
  auto set = testing::run_command({helper, "webrtc-policy", "set:2"});
  EXPECT_EQ(set.output, "exit " + std::to_string(0x40000000u | 0x4u | (1u << 11) | (1u << 12)) + "\n");
  std::ofstream(kFiles[2], std::ios::trunc) << R"({"WebRtcIPHandling": "default_public_interface_only"})";
  auto removed = testing::run_command({helper, "webrtc-policy", "remove:2", "rmdir:9"});
  EXPECT_EQ(removed.output, "exit 1073741824\n");
  EXPECT_TRUE(fs::exists(kFiles[2]));
  fs::remove(kFiles[2]);

  // A linked policy file may say anything the browser then reads: nothing is decided on it.
  fs::create_symlink("/etc/hostname", "/etc/chromium/policies/managed/linked.json");
  auto linked = testing::run_command({helper, "webrtc-policy", "set:2"});
  EXPECT_EQ(linked.output, "exit " + std::to_string(0x40000000u | 0x2000u) + "\n");
  EXPECT_FALSE(fs::exists(kFiles[2]));
  fs::remove_all("/etc/chromium/policies");
}

}  // namespace
}  // namespace tarvel::browser
