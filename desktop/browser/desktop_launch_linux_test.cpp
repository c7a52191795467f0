#include "desktop/browser/desktop_launch.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "common/json/reader.h"
#include "common/sys/process.h"
#include "desktop/browser/session_processes.h"
#include "tests/helpers/child_process.h"
#include "tarvel/test_hooks.h"
#include "tests/helpers/scoped_env.h"

namespace tarvel::browser {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kFakeChrome = std::string(TARVEL_TOOLS_DIR) + "/fake-chrome";
constexpr uid_t kNobody = 65534;

std::string read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The first line the program wrote to the log, once it is there.
std::optional<json::Value> wait_log_line(const fs::path& log, std::chrono::milliseconds timeout = 5s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    std::string text = read_text(log);
    if (auto end = text.find('\n'); end != std::string::npos) {
      auto parsed = json::parse_json_text(text.substr(0, end));
      if (parsed) return std::move(*parsed);
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(20ms);
  }
}

std::vector<std::string> args_after_program(const json::Value& line) {
  std::vector<std::string> out;
  const auto& argv = line.get("argv")->as_array();
  for (std::size_t i = 1; i < argv.size(); ++i) out.push_back(argv[i].as_string());
  return out;
}

// A folder the unprivileged user can reach and write, the log in it, and the environment
// an elevated start reads, put back afterwards.
class DesktopSession {
 public:
  DesktopSession() : root_(fs::canonical(dir_.path())) {
    fs::permissions(root_, fs::perms::all);
    fs::create_directories(root_ / "runtime");
    (void)!::chown((root_ / "runtime").c_str(), kNobody, kNobody);
    std::ofstream(log()) << "";
    fs::permissions(log(), fs::perms::all);
    ::unsetenv("PKEXEC_UID");
    ::unsetenv("SUDO_UID");
    ::setenv("XDG_RUNTIME_DIR", (root_ / "runtime").c_str(), 1);
    ::setenv("FAKE_CHROME_LOG", log().c_str(), 1);
  }
  ~DesktopSession() {
    for (const char* name : {"PKEXEC_UID", "SUDO_UID", "XDG_RUNTIME_DIR", "FAKE_CHROME_LOG", "TARVEL_TEST_ENDPOINTS"}) ::unsetenv(name);
    if (auto line = wait_log_line(log(), 0ms)) terminate_process(static_cast<std::uint32_t>(line->get("pid")->as_u64()), 2.0);
  }
  fs::path log() const { return root_ / "log"; }
  const fs::path& root() const { return root_; }
  void reset_log() {
    if (auto line = wait_log_line(log(), 0ms)) terminate_process(static_cast<std::uint32_t>(line->get("pid")->as_u64()), 2.0);
    std::ofstream(log(), std::ios::trunc) << "";
  }

 private:
  testing::TempDir dir_;
  fs::path root_;
};

TEST(DesktopLaunch, StartsAsTheDesktopUserWithoutWaiting) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing to another user needs root";
  DesktopSession session;
  auto started_at = std::chrono::steady_clock::now();
  auto started = shell_execute_as_desktop_user(kFakeChrome, {"--x", "a b"}, session.root().string());
  ASSERT_TRUE(started) << started.error().message;
  EXPECT_LT(std::chrono::steady_clock::now() - started_at, 2s);
  auto line = wait_log_line(session.log());
  ASSERT_TRUE(line);
  EXPECT_EQ(line->get("uid")->as_u64(), kNobody);
  EXPECT_EQ(args_after_program(*line), (std::vector<std::string>{"--x", "a b"}));
  EXPECT_EQ(line->get("cwd")->as_string(), session.root().string());

  // The administrator prompt's record of the user comes before the runtime folder's owner.
  session.reset_log();
  ::setenv("SUDO_UID", "65533", 1);
  ::setenv("PKEXEC_UID", "65534", 1);
  ASSERT_TRUE(shell_execute_as_desktop_user(kFakeChrome, {}, std::nullopt));
  line = wait_log_line(session.log());
  ASSERT_TRUE(line);
  EXPECT_EQ(line->get("uid")->as_u64(), kNobody);
  EXPECT_EQ(line->get("cwd")->as_string(), fs::path(kFakeChrome).parent_path().string());

  struct Refusal {
    const char* pkexec;
    const char* runtime;
    std::string program;
    std::string_view error;
  } refusals[] = {
      {nullptr, nullptr, kFakeChrome, kNoDesktopUser},
      {nullptr, "/", kFakeChrome, kNoDesktopUser},
      {"x1", nullptr, kFakeChrome, kNoDesktopUser},
      {"65534", nullptr, (session.root() / "missing").string(), kDesktopStartFailed},
  };
  for (const Refusal& r : refusals) {
    ::unsetenv("SUDO_UID");
    r.pkexec ? ::setenv("PKEXEC_UID", r.pkexec, 1) : ::unsetenv("PKEXEC_UID");
    r.runtime ? ::setenv("XDG_RUNTIME_DIR", r.runtime, 1) : ::unsetenv("XDG_RUNTIME_DIR");
    auto refused = shell_execute_as_desktop_user(r.program, {}, std::nullopt);
    ASSERT_FALSE(refused) << r.program;
    EXPECT_EQ(refused.error().message, r.error);
  }
}

TEST(DesktopLaunch, RegionStartOnlyForChromeAndOnlyTwoLetters) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing to another user needs root";
  DesktopSession session;
  fs::create_directories(session.root() / "bin");
  fs::permissions(session.root() / "bin", fs::perms::all);
  fs::copy_file(kFakeChrome, session.root() / "bin/chromium");
  const std::string chromium = (session.root() / "bin/chromium").string();
  struct Case {
    const char* country;
    std::vector<std::string> args;
  } cases[] = {
      {"DE", {"--variations-override-country=de", "http://a/"}},
      {"deu", {"http://a/"}},
      {"", {"http://a/"}},
      {"d1", {"http://a/"}},
  };
  for (const Case& c : cases) {
    session.reset_log();
    ASSERT_TRUE(open_with_region(chromium, "http://a/", c.country)) << c.country;
    auto line = wait_log_line(session.log());
    ASSERT_TRUE(line) << c.country;
    EXPECT_EQ(args_after_program(*line), c.args) << c.country;
    EXPECT_EQ(line->get("cwd")->as_string(), (session.root() / "bin").string());
  }
}

#if TARVEL_TEST_HOOKS
TEST(DesktopLaunch, ProxyTerminalGetsThePathOnlyAsAnArgument) {
  DesktopSession session;
  ::setenv("PKEXEC_UID", "0", 1);
  // The terminal runs what follows its "-e"; the client reports the proxy it was given.
  fs::path terminal = session.root() / "terminal";
  std::ofstream(terminal) << "#!/bin/sh\nshift\nexec \"$@\"\n";
  fs::path client = session.root() / "cl'i \"$(touch injected)\";.sh";
  std::ofstream(client) << "#!/bin/sh\nprintf '%s|%s|%s|%s|%s\\n' \"$HTTP_PROXY\" \"$HTTPS_PROXY\" \"$ALL_PROXY\" \"$NO_PROXY\" \"$(pwd)\" > \"$FAKE_CHROME_LOG\"\n";
  fs::permissions(terminal, fs::perms::all);
  fs::permissions(client, fs::perms::all);
  std::ofstream(session.root() / "endpoints.json") << "{\"terminal\": \"" << terminal.string() << "\"}";
  ::setenv("TARVEL_TEST_ENDPOINTS", (session.root() / "endpoints.json").c_str(), 1);
  ::setenv("SHELL", "/bin/true", 1);
  ASSERT_TRUE(open_proxy_powershell(client.string(), 7890));
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (read_text(session.log()).empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  // The client starts in the desktop user's home, which it takes for its project folder.
  const passwd* user = ::getpwuid(0);
  ASSERT_NE(user, nullptr);
  EXPECT_EQ(read_text(session.log()), "http://127.0.0.1:7890|http://127.0.0.1:7890|http://127.0.0.1:7890|localhost,127.0.0.1,::1|" +
                                          std::string(user->pw_dir) + "\n");
  EXPECT_FALSE(fs::exists(session.root() / "injected"));
  EXPECT_FALSE(fs::exists(fs::path(TARVEL_TOOLS_DIR) / "injected"));

  std::ofstream(session.root() / "endpoints.json", std::ios::trunc) << "{\"terminal\": \"" << (session.root() / "none").string() << "\"}";
  auto missing = open_proxy_powershell(client.string(), 7890);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "未找到终端程序 " + (session.root() / "none").string() + "。");
  // The desktop's own terminal, looked for in PATH, is named when it is missing.
  std::ofstream(session.root() / "endpoints.json", std::ios::trunc) << "{}";
  testing::ScopedEnv path("PATH", session.root().string());
  auto none = open_proxy_powershell(client.string(), 7890);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "未找到终端程序 x-terminal-emulator。");
}
#endif

// Runs fake-chrome with the arguments and waits until it has started (and re-started).
struct FakeBrowser {
  DesktopSession session;
  testing::ChildProcess process;
  std::uint32_t pid = 0;
  // `title`: the text the process shows in place of its command line, as a browser's helper
  // that rewrote it does.
  explicit FakeBrowser(const std::vector<std::string>& args, bool drop_override = false,
                       const std::optional<std::string>& title = std::nullopt, const std::string& program = kFakeChrome) {
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    if (title) argv.insert(argv.begin(), {"/bin/bash", "-c", "exec -a \"$0\" \"$@\"", *title});
    if (drop_override) ::setenv("FAKE_CHROME_DROP_OVERRIDE", "1", 1);
    auto started = testing::ChildProcess::start(argv);
    ::unsetenv("FAKE_CHROME_DROP_OVERRIDE");
    if (!started) return;
    process = std::move(*started);
    if (wait_log_line(session.log())) pid = static_cast<std::uint32_t>(process.pid());
  }
};

TEST(SessionProcesses, ArgumentsAndRegionOfARunningBrowser) {
  const std::string us = "--variations-override-country=us";
  struct Case {
    std::vector<std::string> args;
    bool drop_override;
    std::optional<std::string> country;
    std::optional<std::vector<std::string>> seen;
  } cases[] = {
      {{us, "--variations-override-country=US"}, false, "US", std::vector<std::string>{us, "--variations-override-country=US"}},
      {{us, "--variations-override-country=de"}, false, "", std::nullopt},
      {{"--variations-override-country=zz"}, false, "", std::nullopt},
      {{"a b", "--", "--type=renderer", us}, false, "", std::vector<std::string>{"a b"}},
      {{"--type=renderer"}, false, std::nullopt, std::nullopt},
      {{"--headless=new"}, false, std::nullopt, std::nullopt},
      {{"--headless"}, false, std::nullopt, std::nullopt},
      {{us, "http://x/"}, true, "", std::vector<std::string>{"http://x/"}},
      {{}, false, "", std::vector<std::string>{}},
  };
  for (const Case& c : cases) {
    FakeBrowser browser(c.args, c.drop_override);
    ASSERT_NE(browser.pid, 0u);
    EXPECT_EQ(process_override_country(browser.pid), c.country) << c.args.size();
    if (c.seen) {
      EXPECT_EQ(process_command_line_args(browser.pid), c.seen);
    }
    auto whole = read_process_command_line_args(browser.pid);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->front(), kFakeChrome);
  }
  EXPECT_EQ(read_process_command_line_args(0), std::nullopt);
  EXPECT_EQ(process_override_country(0), std::nullopt);

  struct Code {
    const char* text;
    const char* code;
  } codes[] = {{"us", "US"}, {"xk", "XK"}, {"GB", "GB"}, {"zz", ""}, {"usa", ""}, {" us", ""}, {"\xef\xbd\x95s", ""}, {"", ""}};
  for (const Code& c : codes) EXPECT_EQ(parse_country_code(c.text), c.code) << c.text;
}

TEST(SessionProcesses, AHelperThatRewroteItsCommandLineIsReadAsThatCommandLine) {
  testing::TempDir dir;
  const fs::path spaced = fs::path(dir.path()) / "My Chrome" / "chrome";
  fs::create_directories(spaced.parent_path());
  fs::copy_file(kFakeChrome, spaced);
  struct Case {
    std::optional<std::string> title;
    std::string program;
    std::vector<std::string> answers;  // tarvel-browser's process_command_line_args, process_override_country
  } cases[] = {
      {kFakeChrome + " --type=renderer --lang=en-US --variations-override-country=us", kFakeChrome,
       {R"({"ok":true,"value":null})", R"({"ok":true,"value":null})"}},
      {kFakeChrome + "  --variations-override-country=us http://x/", kFakeChrome,
       {R"({"ok":true,"value":["--variations-override-country=us","http://x/"]})", R"({"ok":true,"value":"US"})"}},
      // The program's own path with a blank in it, started without arguments, stays whole.
      {std::nullopt, spaced.string(), {R"({"ok":true,"value":[]})", R"({"ok":true,"value":""})"}},
  };
  for (const Case& c : cases) {
    FakeBrowser browser({}, false, c.title, c.program);
    ASSERT_NE(browser.pid, 0u) << c.program;
    const std::string pid = std::to_string(browser.pid);
    auto run = testing::run_command({std::string(TARVEL_TOOLS_DIR) + "/tarvel-browser", "session"},
                                    "{\"op\": \"process_command_line_args\", \"pid\": " + pid + "}\n" +
                                        "{\"op\": \"process_override_country\", \"pid\": " + pid + "}\n");
    ASSERT_EQ(run.exit_code, 0) << run.output;
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < run.output.size();) {
      std::size_t end = run.output.find('\n', at);
      if (end == std::string::npos) end = run.output.size();
      lines.push_back(run.output.substr(at, end - at));
      at = end + 1;
    }
    EXPECT_EQ(lines, c.answers) << c.title.value_or(c.program);
    auto whole = read_process_command_line_args(browser.pid);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->front(), c.program);
  }
}

TEST(SessionProcesses, ABrowserWhoseProgramWasReplacedWhileItRunsIsStillThatBrowser) {
  testing::TempDir dir;
  const fs::path program = fs::canonical(dir.path()) / "chrome";
  fs::copy_file(kFakeChrome, program);
  FakeBrowser browser({"--x"}, false, std::nullopt, program.string());
  ASSERT_NE(browser.pid, 0u);
  // As a package update does: the new file is renamed over the running one.
  fs::copy_file(kFakeChrome, program.string() + ".new");
  fs::rename(program.string() + ".new", program);
  auto found = find_session_processes(program);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, std::vector<std::uint32_t>{browser.pid});
  auto listed = query_system_processes();
  ASSERT_TRUE(listed);
  std::string name;
  for (const ProcessEntry& entry : *listed) {
    if (entry.pid == browser.pid) name = entry.image_name;
  }
  EXPECT_EQ(name, "chrome");
  // A file really named with the mark keeps it.
  EXPECT_EQ(sys::program_path_of_link(program.string() + " (deleted)"), program.string());
  std::ofstream(program.string() + " (deleted)") << "";
  EXPECT_EQ(sys::program_path_of_link(program.string() + " (deleted)"), program.string() + " (deleted)");
}

TEST(SessionProcesses, AProgramStartedThroughALinkRunsUnderTheLinksNameToo) {
  // As a stand-alone installer leaves its command: a link to a versioned file.
  testing::TempDir dir;
  const fs::path version = fs::canonical(dir.path()) / "2.0.1";
  fs::copy_file(kFakeChrome, version);
  fs::create_symlink(version, fs::path(dir.path()) / "tarvel-linked");
  FakeBrowser browser({}, false, std::nullopt, (fs::path(dir.path()) / "tarvel-linked").string());
  ASSERT_NE(browser.pid, 0u);
  auto names = running_image_names();
  ASSERT_TRUE(names);
  EXPECT_NE(std::find(names->begin(), names->end(), "2.0.1"), names->end());
  EXPECT_NE(std::find(names->begin(), names->end(), "tarvel-linked"), names->end());
}

TEST(SessionProcesses, TerminateEndsThatProcessOnly) {
  FakeBrowser browser({"--x"});
  ASSERT_NE(browser.pid, 0u);
  auto listed = query_system_processes();
  ASSERT_TRUE(listed);
  bool named = false;
  for (const ProcessEntry& entry : *listed) named = named || (entry.pid == browser.pid && entry.image_name == "fake-chrome");
  EXPECT_TRUE(named);
  EXPECT_TRUE(terminate_process(browser.pid, 2.0));
  EXPECT_TRUE(browser.process.wait(1s).has_value());
  EXPECT_FALSE(terminate_process(0, 0.1));
  EXPECT_FALSE(terminate_process(browser.pid, 0.1));  // reaped: the pid names nothing now
}

}  // namespace
}  // namespace tarvel::browser
