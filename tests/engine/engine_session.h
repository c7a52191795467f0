// tools/tarvel-engine run as a check would: a session with piped streams, one command
// line in, one answer line out; and an application folder of a test's own.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/json/compact.h"
#include "common/json/reader.h"
#include "common/sys/process.h"
#include "tests/helpers/child_process.h"

namespace tarvel::json {
// Failed expectations show the value as JSON text.
inline void PrintTo(const Value& value, std::ostream* out) { *out << compact_json(value, {}); }
}  // namespace tarvel::json

namespace tarvel::testing {

namespace fs = std::filesystem;

// Gives engine tests a running tarvel-engine to talk to and a throwaway folder to run it in. A
// session starts the harness with an application folder and a home, then trades JSON lines with it
// strictly in turn: one command is written, then one answer is read. The remaining helpers build
// expected answers, poll for a condition or read a group's choice through the running core's
// controller.
inline const std::string kHarness = std::string(TARVEL_TOOLS_DIR) + "/tarvel-engine";
inline const std::string kRealProbe = std::string(TARVEL_STAGE_DIR) + "/bin/tarvel-probe-linux-amd64";

// Dereferences the parse result unchecked, so the text has to be valid JSON.
inline json::Value parse(std::string_view text) { return *json::parse_json_text(text); }
inline json::Value ok_null() { return parse(R"({"ok": true, "value": null})"); }

// The outside address the namespace tests put on loopback.
inline constexpr const char* kTestAddress = "100.64.7.2";

// A file that cannot be opened gives an empty string, which lets callers poll for a file that does
// not exist yet.
inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The harness with its standard streams piped to the test: one command, one answer.
class EngineSession {
 public:
  EngineSession(const fs::path& app_dir, const fs::path& home, const std::vector<std::string>& flags = {},
                std::vector<sys::EnvVar> env = {}) {
    sys::Command command;
    command.program = kHarness;
    command.args = {"session", "--app-dir", app_dir.string()};
    command.args.insert(command.args.end(), flags.begin(), flags.end());
    command.env = std::move(env);
    command.env.push_back({"TARVEL_HOME", home.string()});
    sys::SpawnOptions options;
    options.stdin_mode = sys::Stdio::Pipe;
    options.stdout_mode = sys::Stdio::Pipe;
    // Diagnostics go to the test's own error stream, so they cannot get between the answer lines
    // on standard output.
    options.stderr_mode = sys::Stdio::Inherit;
    options.kill_on_close = true;
    process_ = std::move(*sys::spawn(command, options));
    in_ = process_.take_stdin();
    out_ = process_.take_stdout();
  }
  ~EngineSession() {
    // Closing the input comes first: the session ends at end of input, and waiting with the pipe
    // still open could block.
    in_.close();
    (void)process_.wait();
  }

  // Blocks until a full line has arrived and has no time limit of its own. Returns null when the
  // stream ends or a read fails before a line break, for instance because the harness exited.
  json::Value call(const json::Value& command) {
    (void)in_.write_all(json::compact_json(command, {}) + "\n");
    std::size_t lf;
    while ((lf = pending_.find('\n')) == std::string::npos) {
      char buffer[65536];
      auto got = out_.read(buffer, sizeof buffer);
      if (!got || *got == 0) return json::Value();
      pending_.append(buffer, *got);
    }
    std::string line = pending_.substr(0, lf);
    // One read can bring more than a line. From "A\nB" the caller gets "A", and "B" stays here for
    // the next call.
    pending_.erase(0, lf + 1);
    return parse(line);
  }
  json::Value call_text(std::string_view command) { return call(parse(command)); }
  std::uint32_t pid() const { return process_.id(); }

  // Ends the session, so no call may follow. Gives -1 when the wait itself fails.
  int exit_code() {
    in_.close();
    auto code = process_.wait();
    return code ? *code : -1;
  }

 private:
  sys::Process process_;
  sys::PipeEnd in_;
  sys::PipeEnd out_;
  std::string pending_;
};

// The condition is tested before the clock, so it runs at least once even with a limit of zero.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The member a group of the running core has selected, asked through its controller.
inline std::string group_now(EngineSession& engine, std::string_view group) {
  // Port and secret are taken from the status answer, so a core must already be running.
  json::Value endpoint = *engine.call_text(R"({"op": "status"})").get("value")->get("endpoint");
  json::Value reply = engine.call(json::Value(json::Object{{"op", json::Value("controller")},
                                                           {"port", *endpoint.get("port")},
                                                           {"secret", *endpoint.get("secret")},
                                                           {"method", json::Value("GET")},
                                                           {"path", json::Value("/proxies/" + std::string(group))}}));
  const json::Value* value = reply.get("value");
  if (value == nullptr || value->get("body") == nullptr) return "";
  auto body = json::parse_json_text(value->get("body")->as_string());
  // The controller's body is JSON text inside the JSON answer and is parsed a second time.
  // Anything but a string in "now" gives an empty result.
  return body && body->get("now") != nullptr && body->get("now")->is_string() ? body->get("now")->as_string() : "";
}

// Answers are compared whole, so code and text both have to match exactly.
inline json::Value failure(std::string_view code, std::string_view error) {
  return json::Value(json::Object{{"ok", false}, {"code", std::string(code)}, {"error", std::string(error)}});
}

// An application folder whose bin/ holds the given probe program text (none: no probe).
class AppFolder {
 public:
  explicit AppFolder(const std::string& probe_text = {}) {
    fs::create_directories(root() / "bin");
    fs::create_directories(home());
    if (!probe_text.empty()) {
      std::ofstream(probe()) << probe_text;
      // The probe is started as a program, so the script needs its execute permission.
      fs::permissions(probe(), fs::perms::owner_all);
    }
  }
  fs::path root() const { return fs::path(dir_.path()) / "app"; }
  fs::path home() const { return fs::path(dir_.path()) / "home"; }
  fs::path probe() const { return root() / "bin" / "tarvel-probe-linux-amd64"; }
  // Lies beside app/ and home/, so test logs stay out of the folders the engine is given.
  fs::path file(const char* name) const { return fs::path(dir_.path()) / name; }

 private:
  TempDir dir_;
};

}  // namespace tarvel::testing
