// The service on its socket, driven by the pipe tool installed as the desktop program.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "tests/service/service_tree.h"

namespace tarvel::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kHello =
    R"({"value":{"ops":["hello","service_policy","guard_status","guard_set","guard_switch","guard_connections",)"
    R"("guard_close","start","stop","log","reload","ordinary","controller","timings"],"protocol":2,"version":"0.15.45"}})";

bool eventually(const std::function<bool()>& f, std::chrono::milliseconds within = 3s) {
  auto until = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < until) {
    if (f()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return f();
}

TEST(ServicePipe, HelloFromTheInstalledDesktopOnAPrivateSocket) {
  ServiceTree tree;
  ASSERT_TRUE(tree.start());
  RunResult r = tree.pipe({R"({"op":"hello"})"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.output, std::string(kHello) + "\n");

  // The name comes back for the next client once the last one has gone. It is bound first and
  // given its owner and mode before it listens, so it is read once it has settled.
  struct stat st{};
  eventually([&] { return ::lstat(tree.socket().c_str(), &st) == 0 && (st.st_mode & 0777) == 0600; });
  ASSERT_EQ(::lstat(tree.socket().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_uid, kConsoleUid);
  EXPECT_EQ(readFile(tree.statusFile()), fmt::format(R"({{"state":4,"pid":{},"exit_code":0,"controls":133,"wait_hint":0}})", tree.process().pid()));
}

TEST(ServicePipe, FramesAndOpsWithoutACore) {
  ServiceTree tree;
  ASSERT_TRUE(tree.start());
  struct Bad {
    std::vector<std::string> args;
  } bad[] = {
      {{"--length", "0", ""}},
      {{"--length", "16777217", "{}"}},
      {{"--length", "100", R"({"op":"hello"})"}},
  };
  for (const Bad& b : bad) {
    RunResult r = tree.pipe(b.args);
    EXPECT_EQ(r.exit_code, 1) << b.args[1];
    EXPECT_EQ(r.output.find("{"), std::string::npos) << r.output;
  }

  // A request of exactly the largest frame is read and answered.
  std::string big = R"({"op":"hello","pad":")";
  big += std::string(16777216 - big.size() - 2, 'x') + "\"}";
  ASSERT_EQ(big.size(), 16777216u);
  const std::string bigFile = tree.root() + "/big.json";
  std::ofstream(bigFile, std::ios::binary) << big;
  ::chmod(bigFile.c_str(), 0644);
  RunResult large = tree.pipe({"@" + bigFile});
  EXPECT_EQ(large.exit_code, 0);
  EXPECT_EQ(large.output, std::string(kHello) + "\n");

  const std::string stopped = R"({"error":"服务内核已停止"})";
  RunResult ops = tree.pipe({"null", "{}", R"({"op":"nope"})", R"({"op":"reload"})", R"({"op":"ordinary"})",
                             R"({"op":"controller"})", R"({"op":"stop"})", R"({"op":"log","offset":-1})",
                             R"({"op":"log","offset":0})"});
  EXPECT_EQ(ops.exit_code, 0);
  EXPECT_EQ(ops.output, stopped + "\n" + stopped + "\n" + stopped + "\n" + stopped + "\n" + stopped + "\n" + stopped +
                            "\n" + R"({"value":null})" + "\n" + R"({"error":"无效的日志位置"})" + "\n" +
                            R"({"value":""})" + "\n");
}

TEST(ServicePipe, ServicePolicyReportsTheVerdictMarker) {
  ServiceTree tree;
  ASSERT_TRUE(tree.start());
  RunResult before = tree.pipe({R"({"op":"service_policy"})"});
  EXPECT_EQ(before.output, R"({"value":{"guard_switch":true,"mail_verdict":true,"wfp":true}})" "\n");

  const std::string marker = tree.sessions() + "/mail-verdicts/rule-request-failed";
  fs::create_directories(tree.sessions() + "/mail-verdicts");
  std::ofstream(marker) << "x";
  struct timespec times[2] = {{1700000000, 123456789}, {1700000000, 123456789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, marker.c_str(), times, 0), 0);
  RunResult with = tree.pipe({R"({"op":"service_policy"})"});
  EXPECT_EQ(with.output,
            R"({"value":{"guard_switch":true,"mail_rule_error_at":1700000000123,"mail_verdict":true,"wfp":true}})" "\n");

  // Once the marker is gone, so is the time.
  fs::remove(marker);
  EXPECT_EQ(tree.pipe({R"({"op":"service_policy"})"}).output, before.output);
}

TEST(ServicePipe, OneClientAtATimeWithARunFolderEach) {
  ServiceTree tree;
  fs::create_directories(tree.sessions() + "/run-abc/inner");
  fs::create_directories(tree.sessions() + "/other");
  ::chmod(tree.sessions().c_str(), 0700);
  ASSERT_TRUE(tree.start());
  EXPECT_TRUE(eventually([&] { return !fs::exists(tree.sessions() + "/run-abc"); }));
  EXPECT_TRUE(fs::exists(tree.sessions() + "/other"));

  auto held = ChildProcess::start(tree.pipeCommand({"--hold", "5", R"({"op":"hello"})"}));
  ASSERT_TRUE(held);
  ASSERT_TRUE(held->wait_for_output("\"protocol\":2", 10s));
  EXPECT_EQ(tree.runFolders().size(), 1u);
  struct stat st{};
  ASSERT_EQ(::stat((tree.sessions() + "/" + tree.runFolders().at(0)).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto begun = std::chrono::steady_clock::now();
  RunResult second = run_command(tree.pipeCommand({R"({"op":"hello"})"}));
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 2s);

  EXPECT_EQ(held->wait(15s), 0);
  EXPECT_TRUE(eventually([&] { return tree.runFolders().empty(); }));
  RunResult next = tree.pipe({R"({"op":"hello"})"});
  EXPECT_EQ(next.exit_code, 0);
  EXPECT_EQ(next.output, std::string(kHello) + "\n");
}

// After each client the service makes its socket again; the name must only ever appear whole
// (the console user's, listening), so a desktop that finds it is never turned away by the
// half-made one. inotify shows how each socket came to the name.
TEST(ServicePipe, TheSocketAppearsOnlyWhenReady) {
  ServiceTree tree;
  ASSERT_TRUE(tree.start());
  int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, tree.runDir().c_str(), IN_CREATE | IN_MOVED_TO), 0);
  for (int i = 0; i < 3; ++i) {
    RunResult r = tree.pipe({R"({"op":"hello"})"});
    ASSERT_EQ(r.exit_code, 0) << r.output;
  }
  ASSERT_TRUE(eventually([&] { return fs::exists(tree.socket()); }));
  const std::string socket_name = fs::path(tree.socket()).filename();
  int created = 0, moved = 0;
  alignas(inotify_event) char buffer[4096];
  for (ssize_t n; (n = ::read(watch, buffer, sizeof buffer)) > 0;) {
    for (char* at = buffer; at < buffer + n;) {
      auto* event = reinterpret_cast<inotify_event*>(at);
      if (event->len > 0 && event->name == socket_name) {
        if (event->mask & IN_CREATE) ++created;
        if (event->mask & IN_MOVED_TO) ++moved;
      }
      at += sizeof(inotify_event) + event->len;
    }
  }
  ::close(watch);
  EXPECT_EQ(created, 0);
  EXPECT_EQ(moved, 3);
}

TEST(ServicePipe, StrangersAreTurnedAway) {
  ServiceTree tree;
  ASSERT_TRUE(tree.start());

  // Another user cannot open the socket at all.
  RunResult other = run_command({"setpriv", "--reuid=65533", "--regid=65533", "--clear-groups", tree.app() + "/Tarvel",
                                 "--socket", tree.socket(), R"({"op":"hello"})"});
  EXPECT_EQ(other.exit_code, 1);
  EXPECT_EQ(other.output.find("{\"value\""), std::string::npos);

  // A client in another session is closed without a word.
  RunResult session = tree.pipe({R"({"op":"hello"})"},
                                {"sh", "-c", "echo 65534 > /proc/self/loginuid && exec \"$0\" \"$@\""});
  EXPECT_EQ(session.exit_code, 1);
  EXPECT_EQ(tree.warnings(), "");

  // The console user running another program is closed with a warning naming its process.
  const char* script =
      "import os, socket\n"
      "s = socket.socket(socket.AF_UNIX)\n"
      "s.connect(os.environ['SOCK'])\n"
      "print(os.getpid(), flush=True)\n"
      // The service may close before the hello is even written; either way nothing comes back.
      "try:\n"
      "    s.sendall(b'\\x0e\\x00\\x00\\x00{\"op\":\"hello\"}')\n"
      "    data = s.recv(100)\n"
      "except (BrokenPipeError, ConnectionResetError):\n"
      "    data = b''\n"
      "print(repr(data))\n";
  RunResult python = run_command({"/usr/bin/env", "SOCK=" + tree.socket(), "setpriv", "--reuid=65534", "--regid=65534",
                                  "--clear-groups", "/usr/bin/python3", "-c", script});
  ASSERT_EQ(python.exit_code, 0) << python.output;
  std::string pid = python.output.substr(0, python.output.find('\n'));
  EXPECT_EQ(python.output, pid + "\nb''\n");
  std::string warning = "拒绝 TUN 服务管道连接：进程 " + pid + " 不是已安装的 Tarvel 客户端或其更新版本\n";
  EXPECT_TRUE(eventually([&] { return tree.warnings().ends_with(warning); })) << tree.warnings();
  struct stat st{};
  ASSERT_EQ(::stat((tree.sessions() + "/warnings.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // After the back-off the desktop is served again.
  EXPECT_TRUE(eventually([&] { return tree.pipe({R"({"op":"hello"})"}).exit_code == 0; }));
}

// The console session as logind gives it, from a stand-in logind tree: the client sits in a
// cgroup of the test's own, which the service (in a cgroup namespace rooted there) sees as
// the path logind would read.
TEST(ServicePipe, TheConsoleSessionIsTakenAsLogindTakesIt) {
  CgroupTree cgroups;
  ASSERT_TRUE(cgroups.made()) << "no cgroup hierarchy can be written";
  ServiceTree tree;
  const std::string logind = tree.root() + "/logind";
  fs::create_directories(logind + "/users");
  tree.configure("7", fmt::format(R"("logind_dir": "{}")", logind));
  ASSERT_TRUE(tree.start({}, cgroups.enter()));
  auto hello = [&](const std::string& cgroup) { return tree.pipe({R"({"op":"hello"})"}, cgroups.enter(cgroup)); };

  // The console's session is 7.
  const std::string manager = "user.slice/user-65534.slice/user@65534.service/app.slice/";
  struct Case {
    std::string what;
    std::string cgroup;   // below the service's cgroup root
    std::string display;  // DISPLAY of the console user's logind record
    bool served;
  } cases[] = {
      {"a GNOME terminal", manager + "app-org.gnome.Terminal.slice/vte-spawn-1f2e.scope", "7", true},
      {"autostart", manager + "app-gnome-tarvel-2317.scope", "7", true},
      {"the user manager of another display session", manager + "app-gnome-tarvel-2317.scope", "3", false},
      {"the user manager without a display session", manager + "app-gnome-tarvel-2317.scope", "", false},
      {"a VT login", "user.slice/user-65534.slice/session-7.scope", "3", true},
      {"another session of the user", "user.slice/user-65534.slice/session-3.scope", "7", false},
      {"a scope made in the user manager is no session of its own", manager + "session-7.scope", "3", false},
      {"a scope made in the user manager is the display session's", manager + "session-3.scope", "7", true},
      {"another user's slice", "user.slice/user-1000.slice/session-7.scope", "7", false},
      {"a session scope elsewhere", "system.slice/session-7.scope", "7", false},
      {"elsewhere the audit session holds", "system.slice/tarvel.service", "7", false},
  };
  for (const Case& c : cases) {
    std::ofstream(logind + "/users/65534") << "# This is private data. Do not parse.\nNAME=nobody\nSTATE=active\n"
                                          << (c.display.empty() ? "" : "DISPLAY=" + c.display + "\n") << "SESSIONS=3 7\n";
    RunResult r = hello(c.cgroup);
    EXPECT_EQ(r.exit_code, c.served ? 0 : 1) << c.what << ": " << r.output;
    EXPECT_EQ(r.output.find("\"protocol\":2") != std::string::npos, c.served) << c.what << ": " << r.output;
  }

  // With the test's audit session at the console, a client outside every user's slice is
  // served by it, and one in a session scope anywhere else still is not.
  tree.configure(ownSession(), fmt::format(R"("logind_dir": "{}")", logind));
  EXPECT_TRUE(eventually([&] { return hello("system.slice/tarvel.service").exit_code == 0; }, 10s));
  EXPECT_EQ(hello("system.slice/session-7.scope").exit_code, 1);
  // A client outside the console session is closed without a word.
  EXPECT_EQ(tree.warnings(), "");
}

TEST(ServicePipe, TheInstalledDesktopWithOtherCodeInItOrItsEndSharedIsTurnedAway) {
  ServiceTree tree;
  ASSERT_TRUE(tree.start());
  const std::string warning = "拒绝 TUN 服务管道连接：进程 ";
  // Prints the pid that the desktop program will run as, and its parent's, then becomes it.
  const std::vector<std::string> announce = {"sh", "-c", "echo $$ $PPID; exec \"$0\" \"$@\""};
  auto pidsOf = [](const std::string& output) {
    std::istringstream lines(output);
    std::string pid, parent;
    lines >> pid >> parent;
    return std::pair(pid, parent);
  };
  auto refused = [&](const RunResult& r, const std::string& reason, const std::string& what) {
    EXPECT_EQ(r.exit_code, 1) << what << ": " << r.output;
    EXPECT_EQ(r.output.find("\"protocol\""), std::string::npos) << what;
    EXPECT_TRUE(eventually([&] { return tree.warnings().ends_with(warning + reason + "\n"); }))
        << what << ": " << tree.warnings();
    // A refusal backs the server off for a moment.
    eventually([&] { return fs::exists(tree.socket()); });
  };

  // The loader's variables bring code into the genuine program; set empty they are still refused.
  struct Variable {
    std::string setting;
    std::string name;
  } variables[] = {
      {"LD_PRELOAD=/lib/x86_64-linux-gnu/libm.so.6", "LD_PRELOAD"},
      {"LD_AUDIT=", "LD_AUDIT"},
      {"LD_LIBRARY_PATH=" + tree.root(), "LD_LIBRARY_PATH"},
      // GTK and iconv load modules from these into the genuine program too.
      {"GTK_MODULES=/lib/x86_64-linux-gnu/libm.so.6", "GTK_MODULES"},
      {"GCONV_PATH=" + tree.root(), "GCONV_PATH"},
  };
  for (const Variable& v : variables) {
    std::vector<std::string> prefix = {"/usr/bin/env", v.setting};
    prefix.insert(prefix.end(), announce.begin(), announce.end());
    RunResult r = tree.pipe({R"({"op":"hello"})"}, prefix);
    refused(r, pidsOf(r.output).first + " 的环境含有 " + v.name, v.name);
  }

  // A tracer can change the program's code and steal its connection.
  std::vector<std::string> traced = {"strace", "-f", "-qq", "-o", "/dev/null"};
  traced.insert(traced.end(), announce.begin(), announce.end());
  RunResult underTracer = tree.pipe({R"({"op":"hello"})"}, traced);
  auto [pid, tracer] = pidsOf(underTracer.output);
  refused(underTracer, pid + " 正被进程 " + tracer + " 跟踪", "traced");

  // A socket made before the program started and left open in another process: that process
  // could speak for the desktop.
  const char* script =
      "import os, socket, sys\n"
      "s = socket.socket(socket.AF_UNIX)\n"
      "os.set_inheritable(s.fileno(), True)\n"
      "r, w = os.pipe()\n"
      "os.set_inheritable(w, True)\n"
      "child = os.fork()\n"
      "if child == 0:\n"
      "    os.close(w)\n"
      "    os.read(r, 1)\n"  // keeps the socket until the desktop program has ended
      "    os._exit(0)\n"
      "print(os.getpid(), child, flush=True)\n"
      "os.execv(sys.argv[1], [sys.argv[1], '--socket', sys.argv[2], '--fd', str(s.fileno()), '{\"op\":\"hello\"}'])\n";
  RunResult shared = run_command({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3", "-c",
                                  script, tree.app() + "/Tarvel", tree.socket()});
  auto [desktop, holder] = pidsOf(shared.output);
  refused(shared, desktop + " 的连接端还在进程 " + holder + " 中打开", "shared");

  // The same, the holder's main thread ended and another of its threads keeping the socket:
  // the process's own descriptor folder is empty then, its thread's is not.
  const char* threaded =
      "import ctypes, os, socket, sys, threading, time\n"
      "s = socket.socket(socket.AF_UNIX)\n"
      "os.set_inheritable(s.fileno(), True)\n"
      "r, w = os.pipe()\n"
      "os.set_inheritable(w, True)\n"
      "child = os.fork()\n"
      "if child == 0:\n"
      "    os.close(w)\n"
      "    def keep():\n"
      "        os.read(r, 1)\n"  // keeps the socket until the desktop program has ended
      "        os._exit(0)\n"
      "    threading.Thread(target=keep).start()\n"
      "    ctypes.CDLL(None).syscall(60, 0)\n"  // exit(2): this thread alone ends
      "while 'State:\\tZ' not in open('/proc/%d/status' % child).read():\n"
      "    time.sleep(0.01)\n"
      "print(os.getpid(), child, flush=True)\n"
      "os.execv(sys.argv[1], [sys.argv[1], '--socket', sys.argv[2], '--fd', str(s.fileno()), '{\"op\":\"hello\"}'])\n";
  RunResult sharedByThread = run_command({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                          "/usr/bin/python3", "-c", threaded, tree.app() + "/Tarvel", tree.socket()});
  auto [threadedDesktop, threadedHolder] = pidsOf(sharedByThread.output);
  refused(sharedByThread, threadedDesktop + " 的连接端还在进程 " + threadedHolder + " 中打开", "shared by a thread");

  // The same socket handed to the program alone is served.
  const char* alone =
      "import os, socket, sys\n"
      "s = socket.socket(socket.AF_UNIX)\n"
      "os.set_inheritable(s.fileno(), True)\n"
      "os.execv(sys.argv[1], [sys.argv[1], '--socket', sys.argv[2], '--fd', str(s.fileno()), '{\"op\":\"hello\"}'])\n";
  RunResult own = run_command({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3", "-c",
                               alone, tree.app() + "/Tarvel", tree.socket()});
  EXPECT_EQ(own.exit_code, 0) << own.output << tree.warnings();
  EXPECT_EQ(own.output, std::string(kHello) + "\n");
  EXPECT_EQ(tree.pipe({R"({"op":"hello"})"}).output, std::string(kHello) + "\n");
}

// A tracer on any one task can make the desktop run other code. Here the installed desktop
// program is a link to Python, which starts a second thread for the tracer to take.
TEST(ServicePipe, ATracerOnAnyTaskOfTheDesktopIsSeen) {
  ServiceTree tree;
  const std::string desk = tree.root() + "/desk";
  fs::create_directories(desk);
  ::chmod(desk.c_str(), 0755);
  fs::create_symlink("/usr/bin/python3", desk + "/Tarvel");
  tree.configure(ownSession(), fmt::format(R"("desktop_install_location": "{}")", desk));
  ASSERT_TRUE(tree.start());
  const std::string go = tree.root() + "/go";
  const char* script =
      "import os, socket, sys, threading, time\n"
      "idle = threading.Thread(target=lambda: time.sleep(600), daemon=True)\n"
      "idle.start()\n"
      "print(os.getpid(), idle.native_id, flush=True)\n"
      "while not os.path.exists(sys.argv[2]):\n"
      "    time.sleep(0.01)\n"
      "s = socket.socket(socket.AF_UNIX)\n"
      "s.connect(sys.argv[1])\n"
      "try:\n"
      "    s.sendall(b'\\x0e\\x00\\x00\\x00{\"op\":\"hello\"}')\n"
      "    data = s.recv(100)\n"
      "except (BrokenPipeError, ConnectionResetError):\n"
      "    data = b''\n"
      "print('served' if data else 'closed', flush=True)\n";
  auto desktop = [&] {
    return ChildProcess::start({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3", "-c",
                                script, tree.socket(), go});
  };

  // Untraced it is served.
  std::ofstream(go) << "";
  auto plain = desktop();
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->wait(30s), 0);
  EXPECT_TRUE(plain->output().ends_with("served\n")) << plain->output() << tree.warnings();
  fs::remove(go);

  // Its second thread alone traced, it is turned away.
  auto traced = desktop();
  ASSERT_TRUE(traced);
  ASSERT_TRUE(traced->wait_for_output("\n", 10s));
  std::istringstream ids(traced->output());
  std::string pid, tid;
  ids >> pid >> tid;
  auto tracer = ChildProcess::start({"/usr/bin/strace", "-qq", "-o", "/dev/null", "-p", tid});
  ASSERT_TRUE(tracer);
  const std::string threadStatus = "/proc/" + pid + "/task/" + tid + "/status";
  const std::string tracedBy = "TracerPid:\t" + std::to_string(tracer->pid()) + "\n";
  ASSERT_TRUE(eventually([&] { return readFile(threadStatus).find(tracedBy) != std::string::npos; }, 10s));
  EXPECT_NE(readFile("/proc/" + pid + "/status").find("TracerPid:\t0\n"), std::string::npos);
  std::ofstream(go) << "";
  EXPECT_EQ(traced->wait(30s), 0);
  EXPECT_TRUE(traced->output().ends_with("closed\n")) << traced->output();
  const std::string warning =
      "拒绝 TUN 服务管道连接：进程 " + pid + " 正被进程 " + std::to_string(tracer->pid()) + " 跟踪\n";
  EXPECT_TRUE(eventually([&] { return tree.warnings().ends_with(warning); })) << tree.warnings();
  tracer->kill();
}

TEST(ServicePipe, TheInstallLocationNamesTheDesktop) {
  ServiceTree tree;
  ASSERT_TRUE(tree.start());
  const std::string desk = tree.root() + "/desk";
  fs::create_directories(desk);
  ::chmod(desk.c_str(), 0755);
  fs::copy_file(tree.app() + "/Tarvel", desk + "/Tarvel");
  struct Case {
    std::string location;
    std::string program;  // the desktop program that connects
    bool served;
  } cases[] = {
      {desk, desk + "/Tarvel", true},
      {desk, tree.app() + "/Tarvel", false},  // the service's own folder no longer counts
      {"desk", desk + "/Tarvel", false},      // a relative location names nothing
  };
  for (const Case& c : cases) {
    tree.configure(ownSession(), "\"desktop_install_location\": \"" + c.location + "\"");
    std::vector<std::string> argv = tree.pipeCommand({R"({"op":"hello"})"});
    argv[4] = c.program;
    // A refusal backs the server off for a moment; wait for the next instance.
    ASSERT_TRUE(eventually([&] { return fs::exists(tree.socket()); }));
    RunResult r = run_command(argv);
    EXPECT_EQ(r.exit_code, c.served ? 0 : 1) << c.location << " " << c.program;
    EXPECT_EQ(r.output.find("\"protocol\":2") != std::string::npos, c.served);
  }
}

TEST(ServiceHost, StopWithAClientConnected) {
  ServiceTree tree;
  ASSERT_TRUE(tree.start());
  auto held = ChildProcess::start(tree.pipeCommand({"--hold", "30", R"({"op":"hello"})"}));
  ASSERT_TRUE(held);
  ASSERT_TRUE(held->wait_for_output("\"protocol\":2", 10s));
  ASSERT_EQ(tree.runFolders().size(), 1u);
  int pid = tree.process().pid();

  EXPECT_EQ(tree.terminate(), 0);
  EXPECT_TRUE(tree.runFolders().empty());
  EXPECT_EQ(readFile(tree.statusFile()), fmt::format(R"({{"state":1,"pid":{},"exit_code":0,"controls":0,"wait_hint":0}})", pid));
  EXPECT_FALSE(fs::exists(tree.socket()));
}

TEST(ServiceHost, ASecondCopyLeavesTheFirstAlone) {
  ServiceTree tree;
  ASSERT_TRUE(tree.start());
  std::string status = readFile(tree.statusFile());
  RunResult second = tree.runSecondCopy();
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_EQ(readFile(tree.statusFile()), status);
  EXPECT_EQ(tree.pipe({R"({"op":"hello"})"}).exit_code, 0);
}

TEST(ServiceHost, UnsafeFoldersStopTheStart) {
  struct Case {
    const char* name;
    std::function<void(ServiceTree&)> prepare;
  } cases[] = {
      {"sessions writable by others", [](ServiceTree& t) {
         fs::create_directories(t.sessions());
         ::chmod(t.sessions().c_str(), 0777);
       }},
      {"sessions a link", [](ServiceTree& t) {
         fs::create_directories(t.root() + "/elsewhere");
         fs::create_directory_symlink(t.root() + "/elsewhere", t.sessions());
       }},
      {"run folder writable by its group", [](ServiceTree& t) {
         fs::create_directories(t.runDir());
         ::chmod(t.runDir().c_str(), 0775);
       }},
  };
  for (const Case& c : cases) {
    ServiceTree tree;
    c.prepare(tree);
    EXPECT_FALSE(tree.start()) << c.name;
    EXPECT_EQ(tree.process().wait(10s), 1) << c.name;
    EXPECT_FALSE(fs::exists(tree.socket())) << c.name;
  }

  // An existing sessions folder that others may read keeps working, without their access.
  ServiceTree tree;
  fs::create_directories(tree.sessions());
  ::chmod(tree.sessions().c_str(), 0755);
  ASSERT_TRUE(tree.start());
  struct stat st{};
  ASSERT_EQ(::stat(tree.sessions().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
}

}  // namespace
}  // namespace tarvel::testing
