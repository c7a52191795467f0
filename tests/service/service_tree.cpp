/*
 * Builds the surroundings a service test runs in: a folder with the service installed and
 * configured, and cgroups that exist only for the test. ServiceTree's constructor copies the
 * binaries and writes the configuration, start() launches the service and polls until it is ready,
 * and pipe() then runs the client as an unprivileged user. Both sides find each other through
 * paths derived from the one temporary root. CgroupTree works on its own: enter() returns a
 * command prefix that start(), pipe() or pipeCommand() can take. Its destructor moves leftover
 * processes out before removing the folders.
 */
#include "tests/service/service_tree.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

namespace tarvel::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A file that is missing or cannot be opened reads as "", which the polling in start() relies on
// while the status file does not exist yet.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

namespace {

// Empty fields are kept, so "0::/a" split at ':' gives "0", "" and "/a". The views point into the
// caller's text, which must outlive them.
std::vector<std::string_view> fieldsOf(std::string_view line, char sep) {
  std::vector<std::string_view> out;
  while (true) {
    std::size_t at = line.find(sep);
    out.push_back(line.substr(0, at));
    if (at == std::string_view::npos) return out;
    line.remove_prefix(at + 1);
  }
}

// The folder of the cgroup this process sits in, in the hierarchy mounted as `fsType` with
// `option` among its super options (none: any), or "" when that hierarchy is not mounted.
std::string ownCgroupFolder(const std::string& fsType, const std::string& option) {
  std::istringstream mounts(readFile("/proc/self/mountinfo"));
  std::string mountRoot, mountPoint;
  for (std::string line; std::getline(mounts, line);) {
    auto dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    auto head = fieldsOf(std::string_view(line).substr(0, dash), ' ');
    auto tail = fieldsOf(std::string_view(line).substr(dash + 3), ' ');
    // Before the dash, fields 3 and 4 are the mount's root and mount point; after it come the
    // type, the source and the super options. Optional fields vary in number, so the line is split
    // at the dash first.
    if (head.size() < 5 || tail.size() < 3 || tail[0] != fsType) continue;
    auto options = fieldsOf(tail[2], ',');
    if (!option.empty() && std::find(options.begin(), options.end(), option) == options.end()) continue;
    mountRoot = head[3];
    mountPoint = head[4];
    break;
  }
  if (mountPoint.empty()) return {};
  std::istringstream lines(readFile("/proc/self/cgroup"));
  for (std::string line; std::getline(lines, line);) {
    auto f = fieldsOf(line, ':');
    if (f.size() < 3) continue;
    // The unified hierarchy's line has the form "0::/path", with no controllers named.
    bool unified = f[0] == "0" && f[1].empty();
    auto controllers = fieldsOf(f[1], ',');
    bool named = !option.empty() && std::find(controllers.begin(), controllers.end(), option) != controllers.end();
    if (!(option.empty() ? unified : named)) continue;
    // Cut by length instead of taking f[2], because the path may itself contain colons. For
    // "1:name=systemd:/a:b" the offset is 1 + 12 + 2 = 15, which leaves "/a:b".
    std::string path(line.substr(f[0].size() + f[1].size() + 2));
    // When only part of the hierarchy is mounted, the mount's root has to come off the path: root
    // "/ci" and path "/ci/job" give "/job" below the mount point.
    if (mountRoot != "/") {
      if (!path.starts_with(mountRoot)) return {};
      path = path.substr(mountRoot.size());
    }
    return mountPoint + path;
  }
  return {};
}

// Each pid gets a stream of its own, since the kernel takes one pid per write. Failed writes are
// ignored here; a process left behind shows up when the caller's rmdir fails.
void moveAll(const std::string& from, const std::string& to) {
  std::istringstream pids(readFile(from + "/cgroup.procs"));
  for (std::string pid; std::getline(pids, pid);) std::ofstream(to + "/cgroup.procs") << pid;
}

}  // namespace

CgroupTree::CgroupTree() {
  // Together with the pid, the counter keeps names distinct among trees made in one process and
  // between test processes running at once.
  static int made = 0;
  const std::string name = fmt::format("tarvel-test-{}-{}", ::getpid(), made++);
  for (auto [type, option] : {std::pair{"cgroup2", ""}, std::pair{"cgroup", "name=systemd"}}) {
    std::string parent = ownCgroupFolder(type, option);
    if (parent.empty()) continue;
    std::error_code failed;
    fs::create_directory(parent + "/" + name, failed);
    if (failed) {
      complete_ = false;
      continue;
    }
    roots_.push_back(parent + "/" + name);
    parents_.push_back(parent);
  }
}

CgroupTree::~CgroupTree() {
  for (std::size_t i = 0; i < roots_.size(); ++i) {
    // Deepest first; anything still inside goes back to the test's own cgroup.
    std::vector<std::string> folders;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(roots_[i], ec), end; !ec && it != end; it.increment(ec)) {
      if (it->is_directory(ec)) folders.push_back(it->path());
    }
    // A folder's path is a prefix of its children's paths, so descending order puts "/t/a/b"
    // before "/t/a". The root is appended last.
    std::sort(folders.rbegin(), folders.rend());
    folders.push_back(roots_[i]);
    for (const std::string& folder : folders) {
      moveAll(folder, parents_[i]);
      // Plain rmdir, because the control files in a cgroup folder cannot be unlinked and do not
      // stop the folder from being removed.
      if (::rmdir(folder.c_str()) != 0) ADD_FAILURE() << "cannot remove " << folder << ": " << std::strerror(errno);
    }
  }
}

std::vector<std::string> CgroupTree::enter(const std::string& relative) const {
  std::string script;
  for (const std::string& root : roots_) {
    const std::string folder = relative.empty() ? root : root + "/" + relative;
    fs::create_directories(folder);
    script += fmt::format("echo $$ > '{}/cgroup.procs' && ", folder);
  }
  // The arguments following the script become $0, $1 and so on, so "$0" "$@" is the whole wrapped
  // command. exec keeps the pid that was just moved, and unshare must come after the move because
  // the namespace is rooted at the current cgroup.
  script += "exec /usr/bin/unshare --cgroup \"$0\" \"$@\"";
  return {"/bin/sh", "-c", script};
}

std::string ownSession() {
  std::string s = readFile("/proc/self/sessionid");
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

ServiceTree::ServiceTree() {
  ::chmod(root().c_str(), 0755);  // the console user runs the desktop program from here
  fs::create_directories(app());
  fs::copy_file(std::string(TARVEL_STAGE_DIR) + "/TarvelTunService", app() + "/TarvelTunService");
  fs::copy_file(std::string(TARVEL_TOOLS_DIR) + "/tarvel-pipe", app() + "/Tarvel");
  fs::create_directories(app() + "/core");
  fs::copy_file(std::string(TARVEL_STAGE_DIR) + "/core/mihomo", app() + "/core/mihomo");
  fs::copy(std::string(TARVEL_STAGE_DIR) + "/assets", app() + "/assets", fs::copy_options::recursive);
  ::chmod(app().c_str(), 0755);
  configure(ownSession());
}

ServiceTree::~ServiceTree() {
  // Stopped before the output is read, so that reports printed during shutdown are included.
  if (service_.running()) terminate();
  // A sanitizer's report in the service's own output fails the test that ran it.
  std::string out = service_.output();
  for (const char* sign : {"Sanitizer", "runtime error:"}) {
    if (out.find(sign) != std::string::npos) ADD_FAILURE() << "the service reported:\n" << out;
  }
}

void ServiceTree::configure(const std::string& session, const std::string& extra, unsigned consoleUid) {
  std::string text = fmt::format(
      R"({{"run_dir": "{}", "service_manager_dir": "{}/scm", "filter_table": "{}", "console": {{"uid": {}, "session": "{}"}}{}{}}})",
      runDir(), root(), filterTable(), consoleUid, session, extra.empty() ? "" : ", ", extra);
  // Written beside the target and renamed over it, so a reader finds either the old or the new
  // configuration, never half of one. The temporary stream closes at the end of its statement,
  // before the rename.
  std::string temp = configFile() + ".new";
  std::ofstream(temp) << text;
  ::chmod(temp.c_str(), 0600);
  fs::rename(temp, configFile());
}

void ServiceTree::replaceCore(const std::string& script) {
  const std::string core = app() + "/core/mihomo";
  // Removed first so that the script becomes a new file; Linux refuses to open a running
  // executable for writing.
  fs::remove(core);
  std::ofstream(core) << script;
  ::chmod(core.c_str(), 0755);
}

bool ServiceTree::start(const std::vector<std::string>& env, const std::vector<std::string>& prefix) {
  std::vector<std::string> argv = prefix;
  for (std::string a : {"/usr/bin/unshare", "--cgroup", "/usr/bin/env"}) argv.push_back(a);
  argv.push_back("TARVEL_SERVICE_CONFIG=" + configFile());
  argv.insert(argv.end(), env.begin(), env.end());
  argv.push_back(app() + "/TarvelTunService");
  auto child = ChildProcess::start(argv);
  if (!child) return false;
  service_ = std::move(*child);
  // Ready once the socket is there and the status says running.
  for (int i = 0; i < 200; ++i) {
    // Compares the raw start of the text, so "state" must be the first member and written without
    // spaces. The loop gives up after about 5 seconds (200 times 25 ms), or sooner if the process
    // ends.
    if (fs::exists(socket()) && readFile(statusFile()).starts_with(R"({"state":4,)")) return true;
    if (!service_.running()) return false;
    std::this_thread::sleep_for(25ms);
  }
  return false;
}

RunResult ServiceTree::runSecondCopy() {
  return run_command({"/usr/bin/env", "TARVEL_SERVICE_CONFIG=" + configFile(), app() + "/TarvelTunService"}, "", 10s);
}

std::optional<int> ServiceTree::terminate(std::chrono::milliseconds timeout) {
  ::kill(service_.pid(), SIGTERM);
  return service_.wait(timeout);
}

std::vector<std::string> ServiceTree::pipeCommand(const std::vector<std::string>& args,
                                                  const std::vector<std::string>& prefix) const {
  std::vector<std::string> argv = prefix;
  // The ids are fixed to the value of kConsoleUid, so passing configure() another consoleUid makes
  // this client someone other than the console user.
  for (std::string a : {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"}) argv.push_back(a);
  argv.push_back(app() + "/Tarvel");
  argv.push_back("--socket");
  argv.push_back(socket());
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

RunResult ServiceTree::pipe(const std::vector<std::string>& args, const std::vector<std::string>& prefix) const {
  // After a client the service makes a new socket for the next; wait for it a moment.
  for (int i = 0; i < 250 && !fs::exists(socket()); ++i) std::this_thread::sleep_for(20ms);
  // Runs even if the socket never appeared within about 5 seconds, leaving the result to show it.
  return run_command(pipeCommand(args, prefix), "", 60s);
}

std::string ServiceTree::warnings() const { return readFile(sessions() + "/warnings.log"); }

std::vector<std::string> ServiceTree::runFolders() const {
  std::vector<std::string> out;
  std::error_code ec;
  // With the error code, a sessions folder that does not exist yet yields an empty list instead of
  // throwing. The names come in no particular order.
  for (const auto& e : fs::directory_iterator(sessions(), ec)) {
    if (e.path().filename().string().starts_with("run-")) out.push_back(e.path().filename().string());
  }
  return out;
}

}  // namespace tarvel::testing
