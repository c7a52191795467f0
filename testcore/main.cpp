// The stand-in proxy core: `-d DIR -f -` runs the JSON or YAML configuration read from
// standard input until the process is killed; `-t` only checks it.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "common/sys/files.h"
#include "testcore/config.h"
#include "testcore/controller.h"
#include "testcore/core.h"
#include "testcore/listeners.h"
#include "testcore/log.h"

namespace {

using namespace tarvel::testcore;

constexpr std::size_t kMaxConfig = 64 * 1024 * 1024;

extern "C" void on_stop_signal(int) { std::_Exit(0); }

int usage() {
  std::fputs("usage: mihomo -d DIR -f FILE|- [-t]\n", stderr);
  return 2;
}

bool read_all(std::FILE* f, std::string& out) {
  char buf[64 * 1024];
  while (true) {
    std::size_t n = std::fread(buf, 1, sizeof buf, f);
    out.append(buf, n);
    if (out.size() > kMaxConfig) return false;
    if (n < sizeof buf) return !std::ferror(f);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir, file;
  bool test_only = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-d" && i + 1 < argc) {
      dir = argv[++i];
    } else if (a == "-f" && i + 1 < argc) {
      file = argv[++i];
    } else if (a == "-t") {
      test_only = true;
    } else if (a == "-v") {
      std::puts("Mihomo Meta tarvel-testcore linux amd64");
      return 0;
    } else {
      return usage();
    }
  }
  if (dir.empty() || file.empty()) return usage();
  std::signal(SIGTERM, on_stop_signal);
  std::signal(SIGINT, on_stop_signal);
#ifdef SIGPIPE
  std::signal(SIGPIPE, SIG_IGN);
#endif

  std::filesystem::path home = std::filesystem::absolute(dir);
  std::string text;
  bool read_ok;
  if (file == "-") {
    read_ok = read_all(stdin, text);
  } else {
    std::filesystem::path p(file);
    if (p.is_relative()) p = home / p;
    auto read = tarvel::sys::read_whole_file(p.string());
    read_ok = read.has_value();
    if (read_ok) text = std::move(*read);
  }
  if (!read_ok) {
    log_always(LogLevel::Error, fmt::format("cannot read the configuration {}", file == "-" ? "from standard input" : file));
    return 1;
  }
  auto knobs = Knobs::from_environment();
  if (!knobs) {
    log_always(LogLevel::Error, "test knobs: " + knobs.error());
    return 1;
  }
  knobs->dump(text);
  auto config = parse_config_text(text, home.string());
  if (!config) {
    log_always(LogLevel::Error, config.error().message);
    if (test_only) std::fprintf(stderr, "configuration test failed: %s\n", config.error().message.c_str());
    return 1;
  }
  if (test_only) {
    log_always(LogLevel::Info, "configuration file test is successful");
    return 0;
  }
  std::error_code ec;
  std::filesystem::create_directories(home, ec);
  if (ec || !std::filesystem::is_directory(home)) {
    log_always(LogLevel::Error, fmt::format("cannot use the home folder {}", home.string()));
    return 1;
  }
  std::filesystem::current_path(home, ec);

  set_log_level(config->log_level);
  // Lives until the process ends; threads hold references to it.
  auto* core = new Core(std::move(*config), std::move(*knobs));
  core->tun.set(core->runtime()->config.tun_enabled, core->runtime()->config.tun_device, core->knobs);
  // Listeners first: once the controller answers, the ports serve and a reload it takes
  // replaces them rather than racing them.
  core->start_listeners();
  if (int delay = core->knobs.controller_bind_delay_ms(); delay > 0 && core->has_controller) {
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  }
  if (core->has_controller) {
    if (auto started = start_controller(*core); !started) {
      log_always(LogLevel::Error, "External controller listen error: " + started.error());
      // The listeners' threads already run; leave at once as a stop signal does.
      std::fflush(stdout);
      std::_Exit(1);
    }
  }
  while (true) std::this_thread::sleep_for(std::chrono::hours(1));
}
