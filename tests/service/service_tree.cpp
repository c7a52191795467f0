#include "tests/service/service_tree.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

namespace tarvel::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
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
  std::string temp = configFile() + ".new";
  std::ofstream(temp) << text;
  ::chmod(temp.c_str(), 0600);
  fs::rename(temp, configFile());
}

void ServiceTree::replaceCore(const std::string& script) {
  const std::string core = app() + "/core/mihomo";
  fs::remove(core);
  std::ofstream(core) << script;
  ::chmod(core.c_str(), 0755);
}

bool ServiceTree::start(const std::vector<std::string>& env) {
  std::vector<std::string> argv = {"/usr/bin/env", "TARVEL_SERVICE_CONFIG=" + configFile()};
  argv.insert(argv.end(), env.begin(), env.end());
  argv.push_back(app() + "/TarvelTunService");
  auto child = ChildProcess::start(argv);
  if (!child) return false;
  service_ = std::move(*child);
  // Ready once the socket is there and the status says running.
  for (int i = 0; i < 200; ++i) {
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
  return run_command(pipeCommand(args, prefix), "", 60s);
}

std::string ServiceTree::warnings() const { return readFile(sessions() + "/warnings.log"); }

std::vector<std::string> ServiceTree::runFolders() const {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(sessions(), ec)) {
    if (e.path().filename().string().starts_with("run-")) out.push_back(e.path().filename().string());
  }
  return out;
}

}  // namespace tarvel::testing
