// A second process for the platform tests: takes the single-instance lock, or starts
// children tied to its life, and then holds on until its standard input ends.
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include "common/sys/process.h"
#include "desktop/platform/kill_job.h"
#include "desktop/platform/single_instance.h"

namespace {

using namespace tarvel;

void hold_until_stdin_ends() {
  std::string ignored;
  while (std::getline(std::cin, ignored)) {
  }
}

std::optional<sys::Process> sleeper(bool tied) {
  sys::SpawnOptions o;
  o.stdin_mode = sys::Stdio::Null;
  o.stdout_mode = sys::Stdio::Null;
  o.kill_on_close = tied;
  auto p = sys::spawn({"sleep", {"30"}, false, {}, {}}, o);
  if (!p) {
    std::cerr << "spawn: " << p.error().text() << "\n";
    return std::nullopt;
  }
  return std::move(*p);
}

int instance(const std::string& name, double wait) {
  platform::InstanceTake take = platform::acquire_instance_lock(name, wait);
  bool won = take.took();
  std::cout << (won ? "won" : take.state == platform::InstanceTake::State::held ? "lost" : take.failure) << std::endl;
  if (won) hold_until_stdin_ends();
  return 0;
}

// Two tied children, the first asked for from a thread that ends at once, and one loose
// child; prints their pids.
int bound() {
  std::optional<sys::Process> first;
  std::thread([&] { first = sleeper(true); }).join();
  auto second = sleeper(true);
  auto loose = sleeper(false);
  if (!first || !second || !loose) return 1;
  for (const sys::Process* p : {&*first, &*second}) {
    if (auto r = platform::bind_to_kill_job(*p); !r) {
      std::cerr << "bind: " << r.error().message << "\n";
      return 1;
    }
  }
  if (platform::bind_to_kill_job(*loose)) return 1;
  std::cout << first->id() << " " << second->id() << " " << loose->id() << std::endl;
  hold_until_stdin_ends();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "instance" && argc == 4) return instance(argv[2], std::stod(argv[3]));
  if (mode == "bound" && argc == 2) return bound();
  std::cerr << "usage: tarvel-platform-helper instance NAME WAIT | bound\n";
  return 2;
}
