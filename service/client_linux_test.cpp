#include "service/client.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/sys/files.h"
#include "service/test_support.h"

namespace service {
namespace {

TEST(ConsoleSeat, ActiveSessionAndUser) {
  auto id = parseSeat("# header\nIS_SEAT0=1\nACTIVE=c2\nACTIVE_UID=1000\nSESSIONS=c2 4\n");
  ASSERT_TRUE(id);
  EXPECT_EQ(id->session, "c2");
  EXPECT_EQ(id->user, "1000");
  EXPECT_FALSE(parseSeat("IS_SEAT0=1\nCAN_GRAPHICAL=1\n"));
}

// Lines as Debian 12 shows them for user 1000, whose display session is 2.
TEST(ProcessSession, AsLogindReadsTheCgroup) {
  struct Case {
    const char* what;
    const char* cgroup;
    std::optional<std::string> session;  // none: the audit session holds
  } cases[] = {
      {"GNOME terminal",
       "0::/user.slice/user-1000.slice/user@1000.service/app.slice/app-org.gnome.Terminal.slice/"
       "vte-spawn-3f0c2a8e-5d4b-4e57-9a1c-7b2e6d9f0a11.scope\n",
       "2"},
      {"GNOME autostart or dock", "0::/user.slice/user-1000.slice/user@1000.service/app.slice/app-gnome-tarvel-2317.scope\n",
       "2"},
      {"Plasma autostart", "0::/user.slice/user-1000.slice/user@1000.service/app.slice/app-tarvel@autostart.service\n", "2"},
      {"VT login", "0::/user.slice/user-1000.slice/session-3.scope\n", "3"},
      {"Xfce with LightDM", "0::/user.slice/user-1000.slice/session-c2.scope\n", "c2"},
      {"below the session scope", "0::/user.slice/user-1000.slice/session-3.scope/tarvel\n", "3"},
      {"hybrid hierarchy: systemd's own line holds",
       "12:name=systemd:/user.slice/user-1000.slice/session-4.scope\n11:memory:/user.slice/user-1000.slice/session-9.scope\n"
       "0::/user.slice/user-1000.slice/session-9.scope\n",
       "4"},
      {"a scope made in the user's manager", "0::/user.slice/user-1000.slice/user@1000.service/app.slice/session-9.scope\n",
       "2"},
      {"another user's session", "0::/user.slice/user-1001.slice/session-4.scope\n", ""},
      {"another user's manager", "0::/user.slice/user-1001.slice/user@1001.service/app.slice/app-gnome-tarvel-1.scope\n",
       ""},
      {"a session scope elsewhere", "0::/system.slice/session-3.scope\n", ""},
      {"a session scope deeper in the user's slice", "0::/user.slice/user-1000.slice/other.scope/session-3.scope\n", ""},
      {"a system service", "0::/system.slice/ssh.service\n", std::nullopt},
      {"the root", "0::/\n", std::nullopt},
      {"the user's slice itself", "0::/user.slice/user-1000.slice\n", std::nullopt},
      {"an empty scope name", "0::/user.slice/user-1000.slice/session-.scope\n", std::nullopt},
      {"no cgroup", "", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sessionFromCgroup(c.cgroup, 1000, [] { return std::string("2"); }), c.session) << c.what;
  }

  EXPECT_EQ(displaySession("# This is private data. Do not parse.\nNAME=u\nSTATE=active\nDISPLAY=c2\nSESSIONS=c2 5\n"),
            "c2");
  EXPECT_EQ(displaySession("NAME=u\nSESSIONS=5\n"), "");
  EXPECT_EQ(displaySession("DISPLAY=\n"), "");
  EXPECT_EQ(displaySession("DISPLAY=../5\n"), "");
}

// A program run with only the given environment, ended at the end of the scope.
struct Sleeper {
  pid_t pid = -1;
  explicit Sleeper(const std::string& variable) {
    char* argv[] = {const_cast<char*>("/usr/bin/sleep"), const_cast<char*>("60"), nullptr};
    std::string path = "PATH=/usr/bin";
    char* envp[] = {path.data(), const_cast<char*>(variable.c_str()), nullptr};
    if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv, envp) != 0) {
      pid = -1;
      return;
    }
    // posix_spawn returns while the new program's environment may still be being set up.
    const std::string environ = "/proc/" + std::to_string(pid) + "/environ";
    for (int i = 0; i < 500 && !tarvel::sys::read_file_limited(environ, 1 << 16).value_or("").starts_with(path); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~Sleeper() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
};

TEST(MatchesDesktop, OneFileThroughAnyPathOnly) {
  testing::TempFolder folder("matches-desktop");
  const std::string dir = folder.path.string();
  const std::string installed = dir + "/Tarvel";
  ASSERT_TRUE(tarvel::sys::replace_file(installed, "program"));
  ASSERT_TRUE(tarvel::sys::replace_file(dir + "/copy", "program"));
  ASSERT_EQ(::symlink(installed.c_str(), (dir + "/link").c_str()), 0);
  ASSERT_EQ(::link(installed.c_str(), (dir + "/hard").c_str()), 0);
  struct Case {
    const char* image;
    const char* installed;
    bool matches;
  } cases[] = {
      {"/Tarvel", "/Tarvel", true},
      {"/link", "/Tarvel", true},
      {"/Tarvel", "/link", true},
      {"/hard", "/Tarvel", true},
      {"/copy", "/Tarvel", false},
      {"/Tarvel", "/missing", false},
      {"/missing", "/missing", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(matchesDesktop(dir + c.image, dir + c.installed), c.matches) << c.image << " " << c.installed;
  }
}

TEST(UntouchedClient, VariablesThatLoadOtherCodeAreRefused) {
  const char* names[] = {"LD_PRELOAD", "LD_AUDIT", "LD_LIBRARY_PATH", "GTK_MODULES", "GTK3_MODULES", "GTK_PATH",
                         "GTK_IM_MODULE_FILE", "GTK_EXE_PREFIX", "GIO_EXTRA_MODULES", "GIO_MODULE_DIR",
                         "GDK_PIXBUF_MODULE_FILE", "GST_PLUGIN_PATH", "GST_PLUGIN_PATH_1_0", "GST_PLUGIN_SYSTEM_PATH",
                         "GST_PLUGIN_SYSTEM_PATH_1_0", "GCONV_PATH"};
  for (std::string name : names) {
    // Set empty it still names the variable.
    for (std::string value : {"/tmp/x.so", ""}) {
      Sleeper child(name + "=" + value);
      ASSERT_GT(child.pid, 0);
      auto r = untouchedClient(peer{static_cast<std::uint32_t>(child.pid)});
      ASSERT_FALSE(r) << name;
      EXPECT_EQ(r.error().message, "进程 " + std::to_string(child.pid) + " 的环境含有 " + name);
    }
  }
  for (std::string other : {"GTK_MODULES_KEPT=1", "MY_GCONV_PATH=/tmp", "gtk_modules=x", "GTK_THEME=Adwaita"}) {
    Sleeper child(other);
    ASSERT_GT(child.pid, 0);
    EXPECT_TRUE(untouchedClient(peer{static_cast<std::uint32_t>(child.pid)})) << other;
  }
}

}  // namespace
}  // namespace service
