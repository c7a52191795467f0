#include "desktop/browser/chrome_icon_mode.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "common/json/reader.h"
#include "desktop/browser/chrome_icon_endpoint.h"
#include "desktop/settings/data_dir.h"
#include "tests/helpers/child_process.h"

namespace tarvel::browser {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(ChromeIconMode, ProfileKeysFollowUserDataDirAndTheDefaultConfigFolder) {
  ::setenv("XDG_CONFIG_HOME", "/home/u/.config", 1);
  struct Case {
    const char* exe;
    std::vector<std::string> args;
    const char* cwd;
    const char* key;
  } cases[] = {
      {"/usr/lib/chromium/chromium", {}, "/", "/home/u/.config/chromium"},
      {"/opt/google/chrome/chrome", {"--x"}, "/", "/home/u/.config/google-chrome"},
      {"/c/chromium", {"--user-data-dir=p/../q/./r"}, "/work", "/work/q/r"},
      {"/c/chromium", {"--USER-DATA-DIR=/a//b/", "-user-data-dir=/last"}, "/w", "/last"},
      {"/c/chromium", {"--user-data-dir=", "--user-data-dir"}, "/w", "/home/u/.config/chromium"},
      {"/c/chromium", {"--", "--user-data-dir=/after"}, "/w", "/home/u/.config/chromium"},
  };
  for (const Case& c : cases) EXPECT_EQ(chrome_profile_key(c.exe, c.args, c.cwd), std::optional<std::string>(c.key)) << c.key;
  ::unsetenv("XDG_CONFIG_HOME");
  for (auto [in, out] : std::vector<std::pair<const char*, const char*>>{
           {"/a/./b/../c", "/a/c"}, {"/../a", "/a"}, {"../a/../../b", "../../b"}, {"", "."}, {"a/..", "."}}) {
    EXPECT_EQ(normalize_path_lexically(in), out) << in;
  }
}

// The bound launch against a real endpoint, with fake-chrome planted as the only Chromium.
class IconLaunch : public ::testing::Test {
 protected:
  IconLaunch() : root_(fs::canonical(dir_.path())), override_(root_ / "data") {
    fs::permissions(root_, fs::perms::all);
    fs::create_directories(root_ / "lib");
    fs::copy_file(std::string(TARVEL_TOOLS_DIR) + "/fake-chrome", chromium());
    std::ofstream(root_ / "endpoints.json") << "{\"chrome_folders\": [\"" << chromium().string() << "\"], \"dpkg_info\": \""
                                            << (root_ / "dpkg").string() << "\"}";
    ::setenv("TARVEL_TEST_ENDPOINTS", (root_ / "endpoints.json").c_str(), 1);
    ::setenv("FAKE_CHROME_LOG", log().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    ::unsetenv("SUDO_UID");
    // Run as root, the launch goes to the desktop user.
    if (::geteuid() == 0) ::setenv("PKEXEC_UID", "65534", 1);
  }
  ~IconLaunch() override {
    for (const json::Value& line : lines()) ::kill(static_cast<pid_t>(line.get("pid")->as_u64()), SIGKILL);
    for (const char* name : {"TARVEL_TEST_ENDPOINTS", "FAKE_CHROME_LOG", "XDG_CONFIG_HOME", "PKEXEC_UID"}) ::unsetenv(name);
  }
  fs::path chromium() const { return root_ / "lib/chromium"; }
  fs::path log() const { return root_ / "chrome.log"; }
  std::vector<json::Value> lines() const {
    std::vector<json::Value> out;
    std::ifstream in(log());
    for (std::string line; std::getline(in, line);) out.push_back(*json::parse_json_text(line));
    return out;
  }
  std::vector<std::string> logged_args(std::chrono::milliseconds within) const {
    const auto until = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < until) {
      auto got = lines();
      if (!got.empty()) {
        std::vector<std::string> args;
        for (const json::Value& a : got.front().get("argv")->as_array()) args.push_back(a.as_string());
        args.erase(args.begin());
        return args;
      }
      std::this_thread::sleep_for(20ms);
    }
    return {"<nothing logged>"};
  }

  testing::TempDir dir_;
  fs::path root_;
  settings::ScopedDataDirOverride override_;
};

TEST_F(IconLaunch, CountryTheEndpointVouchesForComesFirst) {
  auto server = ChromeIconServer::start([] {
    return *json::parse_json_text(R"({"route": "r1", "port": 7891, "generation": 1, "country": "US"})");
  });
  ASSERT_TRUE(server);
  auto ran = run_chrome_icon_mode(chromium().string(), {"--profile-directory=Work", "--variations-override-country=jp"},
                                  root_.string(), true);
  ASSERT_TRUE(ran) << ran.error().message;
  EXPECT_EQ(logged_args(3s), (std::vector<std::string>{"--variations-override-country=us", "--profile-directory=Work"}));
}

TEST_F(IconLaunch, WithoutAnEndpointTheBoundArgumentsStartAtOnce) {
  const auto started = std::chrono::steady_clock::now();
  auto ran = run_chrome_icon_mode(chromium().string(), {"--profile-directory=Work"}, root_.string(), true);
  ASSERT_TRUE(ran) << ran.error().message;
  EXPECT_EQ(logged_args(1s), (std::vector<std::string>{"--profile-directory=Work"}));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
}

// A bound Chrome that is gone is still a bound launch of the Chrome found instead, but only
// for a binding that would have passed every other check.
TEST_F(IconLaunch, AMissingBoundChromeKeepsItsArgumentsOnlyWhenItIsAChromePath) {
  struct Case {
    const char* name;
    fs::path bound;
    std::vector<std::string> args;
  } cases[] = {
      {"a Chrome that is gone", root_ / "gone" / "chrome", {"--profile-directory=Work"}},
      {"another program that is gone", root_ / "gone" / "firefox", {}},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(run_chrome_icon_mode(c.bound.string(), {"--profile-directory=Work"}, root_.string(), true)) << c.name;
    EXPECT_EQ(logged_args(3s), c.args) << c.name;
    for (const json::Value& line : lines()) ::kill(static_cast<pid_t>(line.get("pid")->as_u64()), SIGKILL);
    fs::remove(log());
  }
}

TEST_F(IconLaunch, AReplyWithoutCountryUsesTheOwnLookupOnlyWhenBothRepliesAgree) {
  set_chrome_icon_exit_lookup([](std::uint16_t port) -> std::optional<std::string> {
    return port == 7891 ? std::optional<std::string>("DE") : std::nullopt;
  });
  auto server = ChromeIconServer::start([] { return *json::parse_json_text(R"({"route": "r1", "port": 7891, "generation": 1})"); });
  ASSERT_TRUE(server);
  ASSERT_TRUE(run_chrome_icon_mode(chromium().string(), {}, root_.string(), true));
  EXPECT_EQ(logged_args(3s), (std::vector<std::string>{"--variations-override-country=de"}));
  set_chrome_icon_exit_lookup(nullptr);
}

}  // namespace
}  // namespace tarvel::browser
