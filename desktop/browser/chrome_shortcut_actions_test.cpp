#include "desktop/browser/chrome_shortcut_actions.h"

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "desktop/browser/chrome_shortcut.h"
#include "desktop/settings/data_dir.h"
#include "desktop/settings/test_support.h"
#include "tests/helpers/child_process.h"
#include "tarvel/test_hooks.h"

namespace tarvel::browser {
namespace {

// These cases run on a machine without Chrome: the installed one is hidden.
class NoChromeInstalled {
 public:
  NoChromeInstalled() {
    std::ofstream(file_.path() + "/endpoints.json") << R"({"chrome_folders": [])" << ", \"dpkg_info\": \"" << file_.path() << "\"}";
    ::setenv("TARVEL_TEST_ENDPOINTS", (file_.path() + "/endpoints.json").c_str(), 1);
  }
  ~NoChromeInstalled() { ::unsetenv("TARVEL_TEST_ENDPOINTS"); }

 private:
  testing::TempDir file_;
};

using settings::AppError;
using settings::test::dump;
using settings::test::parse;

// The commit as the flags see it: the document it was given and its two switches.
struct FlagHost : settings::ProfileHost {
  std::shared_ptr<const json::Value> doc;
  std::vector<std::string> commits;
  std::optional<AppError> commit_error;
  std::atomic<int> commit_count{0};

  explicit FlagHost(const char* settings) : doc(std::make_shared<json::Value>(parse(settings))) {}
  std::shared_ptr<const json::Value> settings() const override { return doc; }
  std::expected<void, AppError> commit_settings(json::Value d, bool raise, bool backup) override {
    commits.push_back(dump(d) + (raise ? " raise" : "") + (backup ? " backup" : ""));
    ++commit_count;
    if (commit_error) return std::unexpected(*commit_error);
    doc = std::make_shared<json::Value>(std::move(d));
    return {};
  }
  void set_status_message(std::string) override {}
  void notify_changed() override {}
  void advance_route_generation() override {}
  void set_route_monitor_time(double) override {}
  bool can_capture_apps() const override { return false; }
  bool core_alive() const override { return false; }
  std::expected<void, AppError> start_core(const json::Value&) override { return {}; }
  std::expected<void, AppError> stop_core_restoring_proxy() override { return {}; }
  std::expected<json::Value, AppError> generate_core_config(const json::Value&, bool) override {
    return json::Value();
  }
};

TEST(ShortcutFlags, EditTable) {
  struct Case {
    const char* settings;
    std::string_view key;
    bool value;
    bool store_false;
    const char* edited;  // nullptr: left as it is
  } cases[] = {
      {R"({"a": 1})", kShortcutPendingKey, true, false, R"({"a": 1, "chrome_shortcut_pending": true})"},
      {R"({"chrome_shortcut_pending": "x", "a": 1})", kShortcutPendingKey, true, false,
       R"({"chrome_shortcut_pending": true, "a": 1})"},
      {R"({"chrome_shortcut_pending": true, "a": 1})", kShortcutPendingKey, false, false, R"({"a": 1})"},
      {R"({"chrome_shortcut_pending": true})", kShortcutPendingKey, true, false, nullptr},
      {R"({"chrome_shortcut_pending": false})", kShortcutPendingKey, false, false, nullptr},
      {R"({"chrome_shortcut_pending": 0})", kShortcutPendingKey, false, false, nullptr},
      {R"({})", kShortcutPendingKey, false, false, nullptr},
      {R"({"chrome_shortcut_opt_out": true, "a": 1})", kShortcutOptOutKey, false, true,
       R"({"chrome_shortcut_opt_out": false, "a": 1})"},
      {R"({"a": 1})", kShortcutOptOutKey, true, true, R"({"a": 1, "chrome_shortcut_opt_out": true})"},
      {R"({"chrome_shortcut_opt_out": null})", kShortcutOptOutKey, false, true, nullptr},
      {R"({"chrome_shortcut_opt_out": false})", kShortcutOptOutKey, true, true, R"({"chrome_shortcut_opt_out": true})"},
  };
  for (const auto& c : cases) {
    auto edited = with_shortcut_flag(parse(c.settings), c.key, c.value, c.store_false);
    std::string what = std::string(c.settings) + " " + std::string(c.key) + (c.value ? " true" : " false");
    if (c.edited == nullptr) {
      EXPECT_FALSE(edited.has_value()) << what << " -> " << dump(*edited);
    } else {
      ASSERT_TRUE(edited.has_value()) << what;
      EXPECT_EQ(dump(*edited), c.edited) << what;
    }
  }
}

TEST(ShortcutFlags, CommitOnlyAChangeWithoutRaisingTheGeneration) {
  FlagHost host(R"({"chrome_shortcut_pending": true})");
  ASSERT_TRUE(set_chrome_shortcut_pending(host, true));
  EXPECT_TRUE(host.commits.empty());
  ASSERT_TRUE(set_chrome_shortcut_pending(host, false));
  ASSERT_TRUE(set_chrome_shortcut_opt_out(host, true));
  EXPECT_EQ(host.commits, (std::vector<std::string>{"{} backup", R"({"chrome_shortcut_opt_out": true} backup)"}));

  host.commit_error = AppError::refused("写入失败");
  auto failed = set_chrome_shortcut_opt_out(host, false);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "写入失败");
}

TEST(ShortcutFlags, RetryKeepsARequestPendingWhileNothingIsBound) {
  struct Case {
    const char* settings;
    bool force;
    const char* after;
    int commits;
  } cases[] = {
      {R"({})", true, R"({"chrome_shortcut_pending": true})", 1},
      {R"({})", false, R"({})", 0},
      {R"({"chrome_shortcut_pending": true})", false, R"({"chrome_shortcut_pending": true})", 0},
  };
  NoChromeInstalled no_chrome;
  for (const auto& c : cases) {
    FlagHost host(c.settings);
    ASSERT_TRUE(retry_pending_chrome_shortcut(host, c.force)) << c.settings;
    EXPECT_EQ(dump(*host.doc), c.after) << c.settings;
    EXPECT_EQ(host.commit_count.load(), c.commits) << c.settings;
  }
}

TEST(ShortcutFlags, RefreshSummarisesWhatTheBinderFoundAndKeepsAFailedRequest) {
  testing::TempDir dir;
  settings::ScopedDataDirOverride data(dir.path());
  const std::string chromium = dir.path() + "/lib/chromium";
  std::filesystem::create_directories(dir.path() + "/lib");
  std::ofstream(chromium) << "#!/bin/sh\n";
  std::ofstream(dir.path() + "/endpoints.json") << R"({"chrome_folders": [")" << chromium << R"("], "dpkg_info": ")"
                                                << dir.path() << R"("})";
  ::setenv("TARVEL_TEST_ENDPOINTS", (dir.path() + "/endpoints.json").c_str(), 1);
  struct Case {
    const char* what;
    std::expected<json::Value, AppError> bound;
    const char* state;
    bool endpoint;
    const char* after;
  } cases[] = {
      {"a failed creation", std::unexpected(AppError::refused("桌面不可写")),
       R"({"bound": false, "detected": true, "pending": true, "detail": "创建专线图标失败，将重试。桌面不可写"})", false,
       R"({"chrome_shortcut_pending": true})"},
      {"an intact binding",
       parse(R"({"path": "/d/C.desktop", "name": "C.desktop", "created": true, "enabled": true})"),
       R"({"bound": true, "name": "C.desktop", "changed": false, "created": true})", true, R"({})"},
      {"a binding already edited", parse(R"({"name": "C.desktop", "created": "yes", "enabled": false})"),
       R"({"bound": true, "name": "C.desktop", "changed": true, "created": false})", false, R"({})"},
      {"a record that vanished meanwhile", json::Value(),
       R"({"bound": false, "name": null, "changed": true, "created": false})", false, R"({})"},
  };
  for (const auto& c : cases) {
    FlagHost host(R"({"chrome_shortcut_pending": true})");
    std::vector<std::string> asked;
    auto refreshed = refresh_chrome_shortcut(host, false, [&](const std::string& source) {
      asked.push_back(source);
      return c.bound;
    });
    ASSERT_TRUE(refreshed) << c.what;
    EXPECT_EQ(dump(refreshed->state), c.state) << c.what;
    EXPECT_EQ(refreshed->endpoint_wanted, c.endpoint) << c.what;
    EXPECT_EQ(asked, std::vector<std::string>{chromium}) << c.what;
    EXPECT_EQ(dump(*host.doc), c.after) << c.what;
  }
  ::unsetenv("TARVEL_TEST_ENDPOINTS");
}

TEST(ShortcutFlags, RetryWaitsForTheShortcutLock) {
  NoChromeInstalled no_chrome;
  FlagHost host(R"({})");
  std::unique_lock held(chrome_shortcut_lock());
  // Reentrant: the holder itself may retry.
  ASSERT_TRUE(retry_pending_chrome_shortcut(host, true));
  ASSERT_TRUE(set_chrome_shortcut_pending(host, false));
  int before = host.commit_count.load();
  std::thread other([&] { EXPECT_TRUE(retry_pending_chrome_shortcut(host, true)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(host.commit_count.load(), before);
  held.unlock();
  other.join();
  EXPECT_EQ(host.commit_count.load(), before + 1);
  EXPECT_EQ(dump(*host.doc), R"({"chrome_shortcut_pending": true})");
}

#if TARVEL_TEST_HOOKS
TEST(ShortcutFlags, PendingRetryBindsOnceChromeIsInstalled) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, which hands the bind to the desktop user";
  testing::TempDir dir;
  const std::filesystem::path root = std::filesystem::canonical(dir.path());
  std::filesystem::permissions(root, std::filesystem::perms::owner_all | std::filesystem::perms::group_exec |
                                         std::filesystem::perms::others_exec);
  for (const char* folder : {"data", "runtime", "desk"}) {
    std::filesystem::create_directories(root / folder);
    ASSERT_EQ(::chown((root / folder).c_str(), 65534, 65534), 0);
  }
  std::filesystem::permissions(root / "runtime", std::filesystem::perms::owner_all);
  std::filesystem::create_directories(root / "config");
  std::ofstream(root / "config/user-dirs.dirs") << "XDG_DESKTOP_DIR=\"" << (root / "desk").string() << "\"\n";
  settings::ScopedDataDirOverride data(root / "data");
  for (const char* name : {"PKEXEC_UID", "SUDO_UID"}) ::unsetenv(name);
  ::setenv("XDG_RUNTIME_DIR", (root / "runtime").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  auto plant = [&](bool installed) {
    std::ofstream(root / "endpoints.json") << "{\"chrome_folders\": [\"" << (root / "lib/chromium").string()
                                           << "\"], \"dpkg_info\": \"" << root.string() << "\", \"desktop_executable\": \""
                                           << TARVEL_STAGE_DIR << "/Tarvel\"}";
    if (installed) {
      std::filesystem::create_directories(root / "lib");
      std::ofstream(root / "lib/chromium") << "#!/bin/sh\n";
    }
    ::setenv("TARVEL_TEST_ENDPOINTS", (root / "endpoints.json").c_str(), 1);
  };
  plant(false);
  FlagHost host(R"({"a": 1})");
  ASSERT_TRUE(retry_pending_chrome_shortcut(host, true));
  EXPECT_EQ(dump(*host.doc), R"({"a": 1, "chrome_shortcut_pending": true})");
  plant(true);
  ASSERT_TRUE(retry_pending_chrome_shortcut(host, false));
  EXPECT_EQ(dump(*host.doc), R"({"a": 1})");
  EXPECT_TRUE(std::filesystem::exists(root / "desk/Chrome（专线）.desktop"));
  auto binding = read_chrome_shortcut_binding();
  ASSERT_TRUE(binding && *binding);
  EXPECT_EQ((*binding)->get("enabled")->as_bool(), true);
  for (const char* name : {"XDG_RUNTIME_DIR", "XDG_CONFIG_HOME", "TARVEL_TEST_ENDPOINTS"}) ::unsetenv(name);
}
#endif

}  // namespace
}  // namespace tarvel::browser
