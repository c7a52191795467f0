#include "tests/service/service_tree.h"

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
  ::chmod(app().c_str(), 0755);
  configure(ownSession());
}

ServiceTree::~ServiceTree() {
  if (service_.running()) terminate();
}

void ServiceTree::configure(const std::string& session, const std::string& extra) {
  std::string text = fmt::format(
      R"({{"run_dir": "{}", "service_manager_dir": "{}/scm", "console": {{"uid": {}, "session": "{}"}}{}{}}})",
      runDir(), root(), kConsoleUid, session, extra.empty() ? "" : ", ", extra);
  std::string temp = configFile() + ".new";
  std::ofstream(temp) << text;
  ::chmod(temp.c_str(), 0600);
  fs::rename(temp, configFile());
}

bool ServiceTree::start() {
  auto child = ChildProcess::start({"/usr/bin/env", "TARVEL_SERVICE_CONFIG=" + configFile(), app() + "/TarvelTunService"});
  if (!child) return false;
  service_ = std::move(*child);
  for (int i = 0; i < 200; ++i) {
    if (fs::exists(socket())) return true;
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
  return run_command(pipeCommand(args, prefix), "", 30s);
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
