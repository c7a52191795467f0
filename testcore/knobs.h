// Test knobs, for tests of the programs that drive a core. They exist only in a build with the
// test hooks, when the environment variable TARVEL_TESTCORE_KNOBS names a knob file, a JSON
// object:
//   "status": {"PUT /configs": 200, "GET /connections": 500}  forced answers, by method and
//             path without the query (a key without a method matches every method); a value
//             may also be {"status": 200, "body": "<text>"}
//   "dump":   a file that receives every configuration text the core is given (standard
//             input, then each reload), the last one replacing the one before
//   "counts": a file rewritten after each controller request with {"<METHOD> <path>": n}
//   "tun":    {"error": "<text>"} makes every TUN device fail with that text; {"delay_ms": N}
//             brings a device up N ms after it was made
//   "dump_dir": a folder where each core process keeps the latest configuration it was
//             given as <pid>.json
//   "controller_delay_ms": N holds every controller request N ms before it is handled
//   "controller_bind_delay_ms": N binds the controller N ms after the listeners (read once,
//             at start)
// The file is read again for every request, so a test may change it while the core runs;
// a file that cannot be read at that moment leaves the knobs as they were.
#pragma once

#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "testcore/http_request.h"

namespace tarvel::testcore {

struct TunKnobs {
  std::string error;
  int delay_ms = 0;
};

class Knobs {
 public:
  Knobs() = default;
  // No knobs when the variable is unset or empty; an error when the file named is unusable.
  static std::expected<Knobs, std::string> from_environment();
  static std::expected<Knobs, std::string> from_file(const std::string& path);

  bool enabled() const { return state_ != nullptr; }
  std::optional<HttpResponse> forced(std::string_view method, std::string_view path) const;
  void count(std::string_view method, std::string_view path) const;
  void dump(std::string_view configuration) const;
  TunKnobs tun() const;
  int controller_delay_ms() const;
  int controller_bind_delay_ms() const;

 private:
  struct State {
    std::string file;
    std::mutex mutex;
    std::map<std::string, HttpResponse> status;
    std::string dump;
    std::string counts;
    std::string dump_dir;
    TunKnobs tun;
    int controller_delay_ms = 0;
    int controller_bind_delay_ms = 0;
    std::map<std::string, std::uint64_t> counted;
  };
  static bool read(State& s, std::string* error);
  std::shared_ptr<State> state_;
};

}  // namespace tarvel::testcore
