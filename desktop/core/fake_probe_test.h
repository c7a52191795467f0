// A fake probe program for the configuration client's tests.
#pragma once

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace tarvel::core::testing {

namespace fs = std::filesystem;

// A fake probe: a Python script that logs each start and each line it reads into files
// beside it, and answers as `answer` says (a Python expression over the request `r`, or
// None to stay silent). It exits after `lines_before_exit` lines when that is not 0.
class FakeProbe {
 public:
  explicit FakeProbe(const std::string& answer, int lines_before_exit = 0) {
    std::random_device rd;
    dir_ = fs::temp_directory_path() / ("tarvel-fake-probe-" + std::to_string(rd()));
    fs::create_directories(dir_);
    program_ = dir_ / "probe";
    std::ofstream(program_) << "#!" << TARVEL_PYTHON << R"(
import json, os, sys
here = os.path.dirname(os.path.abspath(__file__))
with open(os.path.join(here, "starts"), "a") as f:
    f.write("%d\n" % os.getpid())
count = 0
for line in sys.stdin:
    with open(os.path.join(here, "lines"), "a") as f:
        f.write(line)
    count += 1
    if )" << lines_before_exit << R"( and count >= )" << lines_before_exit << R"(:
        sys.exit(0)
    r = json.loads(line)
    a = )" << answer << R"(
    if a is not None:
        sys.stdout.write(a + "\n")
        sys.stdout.flush()
)";
    fs::permissions(program_, fs::perms::owner_all);
  }
  ~FakeProbe() { fs::remove_all(dir_); }

  const fs::path& program() const { return program_; }
  int starts() const { return count_lines("starts"); }
  int lines() const { return count_lines("lines"); }
  std::string last_line() const {
    std::ifstream in(dir_ / "lines");
    std::string line, last;
    while (std::getline(in, line)) last = line;
    return last;
  }

 private:
  int count_lines(const char* name) const {
    std::ifstream in(dir_ / name);
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }
  fs::path dir_;
  fs::path program_;
};

constexpr const char* kEcho = R"(json.dumps({"kind": "config", "id": r["id"], "config": {"op": r["op"], "s": r["settings"]}}))";

}  // namespace tarvel::core::testing
