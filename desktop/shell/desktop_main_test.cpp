#include "desktop/shell/desktop_main.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/json/py_text.h"
#include "common/json/reader.h"
#include "tests/helpers/child_process.h"
#include "tests/helpers/scoped_env.h"

namespace tarvel::shell {
namespace {

using settings::AppError;

// Every mode records its call; each answers as the test sets it.
struct FakeModes {
  std::vector<std::string> calls;
  bool fail = false;
  std::expected<std::optional<json::Value>, AppError> binding = std::nullopt;
  std::expected<bool, AppError> handover = false;

  std::expected<void, AppError> result(const std::string& call) {
    calls.push_back(call);
    if (fail) return std::unexpected(AppError::refused(call + " 失败"));
    return {};
  }

  ModeServices services() {
    ModeServices s;
    s.run_shortcut_worker_mode = [this](const std::string& worker, const std::optional<std::string>& source,
                                        const std::optional<std::string>& reply) {
      return result("shortcut " + worker + " " + source.value_or("-") + " " + reply.value_or("-"));
    };
    s.unbind_chrome_shortcut = [this]() -> std::expected<json::Value, AppError> {
      if (auto r = result("unbind"); !r) return std::unexpected(r.error());
      return json::Value("已还原原有 Chrome 图标。");
    };
    s.read_chrome_shortcut_binding = [this] {
      calls.push_back("read binding");
      return binding;
    };
    s.run_chrome_icon_mode = [this](const std::optional<std::string>& exe, const std::vector<std::string>& args,
                                    const std::optional<std::string>& dir, bool bound) {
      std::string call = "chrome " + exe.value_or("-");
      for (const std::string& a : args) call += " [" + a + "]";
      return result(call + " " + dir.value_or("-") + (bound ? " bound" : " unbound"));
    };
    s.run_self_check = [this](const std::string& path) -> std::expected<void, std::string> {
      if (auto r = result("self-check " + path); !r) return std::unexpected(r.error().message);
      return {};
    };
    s.run_update_worker = [this](const std::string& job) { return result("update-worker " + job); };
    s.run_update_child = [this] {
      calls.push_back("handover");
      return handover;
    };
    s.windowed_start = [this](const LaunchArgs& args) {
      calls.push_back(std::string("window") + (args.tray ? " tray" : ""));
      return 7;
    };
    return s;
  }
};

int run(FakeModes& modes, std::vector<std::string> args) { return desktop_main(args, modes.services()); }

TEST(DesktopMain, FirstMatchingModeRunsAlone) {
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> calls;
    int exit_code;
  } cases[] = {
      {{"--restore-chrome-icon", "--shortcut-worker", "bind"}, {"shortcut bind - -"}, 0},
      {{"--shortcut-worker=unbind", "--shortcut-source", "a.lnk", "--shortcut-reply", "r.tmp"}, {"shortcut unbind a.lnk r.tmp"}, 0},
      {{"--self-check", "R", "--restore-chrome-icon", "--chrome-icon"}, {"unbind"}, 0},
      {{"--chrome-icon", "--self-check", "R"}, {"read binding", "chrome - - unbound"}, 0},
      {{"--self-check", "R", "--update-worker", "J"}, {"self-check R"}, 0},
      {{"--update-worker", "J", "--tray"}, {"update-worker J"}, 0},
      {{"--tray"}, {"handover", "window tray"}, 7},
      {{}, {"handover", "window"}, 7},
  };
  for (const auto& c : cases) {
    FakeModes modes;
    EXPECT_EQ(run(modes, c.args), c.exit_code) << c.args.front();
    EXPECT_EQ(modes.calls, c.calls);
  }
}

TEST(DesktopMain, FailedModeWritesItsTextAndExitsOne) {
  // The shortcut worker runs detached, where nobody reads its standard error: its failure
  // is in the data folder's log too.
  const struct {
    std::vector<std::string> args;
    const char* text;
    const char* logged;  // the log's line after its time; none: no log written
  } cases[] = {
      {{"--shortcut-worker", "bind"}, "shortcut bind - - 失败\n", "ERROR tarvel.shell: shortcut bind - - 失败\r\n"},
      {{"--restore-chrome-icon"}, "unbind 失败\n", nullptr},
      {{"--chrome-icon"}, "chrome - - unbound 失败\n", nullptr},
      {{"--self-check=R"}, "self-check R 失败\n", nullptr},
      {{"--update-worker", "J"}, "update-worker J 失败\n", nullptr},
  };
  for (const auto& c : cases) {
    testing::TempDir home;
    testing::ScopedEnv restored("TARVEL_HOME", std::nullopt);
    std::vector<std::string> args{"--home", home.path()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    FakeModes modes;
    modes.fail = true;
    ::testing::internal::CaptureStderr();
    int code = run(modes, args);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.text);
    EXPECT_EQ(code, 1) << c.text;
    const std::filesystem::path log = std::filesystem::path(home.path()) / "logs" / "tarvel.log";
    if (c.logged == nullptr) {
      EXPECT_FALSE(std::filesystem::exists(log)) << c.text;
      continue;
    }
    std::ifstream in(log, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // One line: "YYYY-MM-DD HH:MM:SS,mmm " and the record.
    ASSERT_GT(text.size(), 24u) << text;
    EXPECT_EQ(text.substr(24), c.logged);
  }
}

TEST(DesktopMain, ChromeIconTakesAnEnabledBindingOnly) {
  auto parsed = [](const char* text) { return json::parse_json_text(text).value(); };
  const struct {
    std::expected<std::optional<json::Value>, AppError> binding;
    const char* call;
  } cases[] = {
      {parsed(R"({"chrome_exe": "C:\\chrome.exe", "chrome_args": ["--a", 1, "--b", null], "working_dir": "C:\\w", "enabled": true})"),
       "chrome C:\\chrome.exe [--a] [--b] C:\\w bound"},
      {parsed(R"({"chrome_exe": 5, "chrome_args": "--a", "enabled": true})"), "chrome - - bound"},
      {parsed(R"({"chrome_exe": "C:\\chrome.exe", "enabled": 1})"), "chrome - - unbound"},
      {parsed(R"({"chrome_exe": "C:\\chrome.exe", "enabled": false})"), "chrome - - unbound"},
      {parsed(R"([true])"), "chrome - - unbound"},
      {std::optional<json::Value>{}, "chrome - - unbound"},
      {std::unexpected(AppError::refused("读取失败")), "chrome - - unbound"},
  };
  for (const auto& c : cases) {
    FakeModes modes;
    modes.binding = c.binding;
    EXPECT_EQ(run(modes, {"--chrome-icon"}), 0);
    EXPECT_EQ(modes.calls, (std::vector<std::string>{"read binding", c.call}));
  }
}

TEST(DesktopMain, RunUpdateChildEndsOrLetsTheStartContinue) {
  FakeModes taken;
  taken.handover = true;
  EXPECT_EQ(run(taken, {"--tray"}), 0);
  EXPECT_EQ(taken.calls, (std::vector<std::string>{"handover"}));

  FakeModes failed;
  failed.handover = std::unexpected(AppError::refused("active.json 无法读取"));
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(run(failed, {}), 7);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "active.json 无法读取\n");
  EXPECT_EQ(failed.calls, (std::vector<std::string>{"handover", "window"}));
}

TEST(DesktopMain, BadCommandLineRunsNothing) {
  for (std::vector<std::string> args : {std::vector<std::string>{"--self-check", "R", "--home"},
                                        std::vector<std::string>{"--tray-tun", "With-Proxy"}}) {
    FakeModes modes;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(run(modes, args), 2);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(err == "--home 需要一个参数\n" || err == "--tray-tun 只接受 alone 或 with-proxy\n") << err;
    EXPECT_TRUE(modes.calls.empty());
  }
}

TEST(DesktopMain, HomeBecomesTheDataFolderVariable) {
  const char* saved = std::getenv("TARVEL_HOME");
  std::string previous = saved ? saved : "";
  FakeModes modes;
  run(modes, {"--home", "rel/data", "--self-check", "R"});
  EXPECT_EQ(std::string(std::getenv("TARVEL_HOME")), (std::filesystem::current_path() / "rel/data").string());
  run(modes, {"--home="});
  EXPECT_EQ(std::string(std::getenv("TARVEL_HOME")), "");
  if (saved) {
    setenv("TARVEL_HOME", previous.c_str(), 1);
  } else {
    unsetenv("TARVEL_HOME");
  }
}

}  // namespace
}  // namespace tarvel::shell
