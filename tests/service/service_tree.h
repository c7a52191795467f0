// A service installed in a folder of its own for one test: the staged service with the
// pipe tool as its desktop program, a machine configuration pointing the run folder and the
// service manager folder into the test's folder, and the console set to an unprivileged
// user in the test's own session.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "tests/helpers/child_process.h"

namespace tarvel::testing {

inline constexpr unsigned kConsoleUid = 65534;

class ServiceTree {
 public:
  ServiceTree();
  ~ServiceTree();

  const std::string& root() const { return root_.path(); }
  std::string app() const { return root() + "/app"; }
  std::string sessions() const { return app() + "/sessions"; }
  std::string runDir() const { return root() + "/run"; }
  std::string socket() const { return runDir() + "/Tarvel.Tun.v1"; }
  std::string statusFile() const { return root() + "/scm/TarvelTunService.status.json"; }
  std::string configFile() const { return root() + "/config.json"; }
  std::string filterTable() const { return root() + "/filters.json"; }

  // Writes the machine configuration; `extra` members are added as given ("\"k\": v").
  void configure(const std::string& session, const std::string& extra = "", unsigned consoleUid = kConsoleUid);
  // Starts the service and waits until the socket is there; false when it never came.
  // `env` entries ("NAME=value") are added to the service's environment; `prefix` runs
  // before it. The service has a cgroup namespace of its own, rooted where it starts, so a
  // client beside it sits at "/" whichever session or slice runs the test, and is judged by
  // its audit session.
  bool start(const std::vector<std::string>& env = {}, const std::vector<std::string>& prefix = {});
  // Replaces the installed core with a script.
  void replaceCore(const std::string& script);
  // A second copy of the service with the same configuration, run to its end.
  RunResult runSecondCopy();
  // SIGTERM, then the exit code.
  std::optional<int> terminate(std::chrono::milliseconds timeout = std::chrono::seconds(15));
  ChildProcess& process() { return service_; }

  // The desktop program (the pipe tool) run as the console user, once the socket is there;
  // `prefix` runs before it.
  RunResult pipe(const std::vector<std::string>& args, const std::vector<std::string>& prefix = {}) const;
  std::vector<std::string> pipeCommand(const std::vector<std::string>& args,
                                       const std::vector<std::string>& prefix = {}) const;
  std::string warnings() const;
  std::vector<std::string> runFolders() const;

 private:
  TempDir root_;
  ChildProcess service_;
};

// A cgroup of the test's own below the test's, in each hierarchy logind may read (the
// unified one, and the named systemd one where it is mounted), removed at the end.
class CgroupTree {
 public:
  CgroupTree();
  ~CgroupTree();
  CgroupTree(const CgroupTree&) = delete;
  CgroupTree& operator=(const CgroupTree&) = delete;

  // False when a mounted hierarchy could not be given one, or none is mounted.
  bool made() const { return complete_ && !roots_.empty(); }
  // A command prefix that moves the process into `relative` below the tree's root (made as
  // needed) and gives it a cgroup namespace rooted there.
  std::vector<std::string> enter(const std::string& relative = "") const;

 private:
  std::vector<std::string> roots_;    // the tree's root in each hierarchy
  std::vector<std::string> parents_;  // where the test itself sits in each
  bool complete_ = true;
};

// The audit session of this process, which children inherit.
std::string ownSession();
std::string readFile(const std::string& path);

}  // namespace tarvel::testing
