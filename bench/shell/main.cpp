// What a user feels of the window: the staged Tarvel from exec to its main window mapped
// and to the page's mount record saying ready, then its idle memory (PSS of Tarvel and its
// web-view processes, 10 s after ready), beside a bare GTK + WebKitGTK view of the same
// built page measured the same way. Without a display it runs itself again under
// xvfb-run with a session bus. Prints one table; exits non-zero only when a step fails.
//
//   bench_shell [--runs N] [--idle-seconds S]    defaults 3 runs, 10 s
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/json/reader.h"
#include "common/sys/process.h"
#include "tarvel/build_values.h"

// Last: Xlib's macros (Bool, None, Status) would otherwise rename parts of the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
namespace json = tarvel::json;
namespace sys = tarvel::sys;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

int kRuns = 3;
std::chrono::seconds kIdle = 10s;

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// The data folder of the Tarvel run in progress, removed however the run ends.
fs::path& run_home() {
  static fs::path home;
  return home;
}

[[noreturn]] void fail(std::string_view step, std::string_view why) {
  fmt::print(stderr, "bench/shell: {} failed: {}\n", step, why);
  if (!run_home().empty()) fs::remove_all(run_home());
  std::exit(1);
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Map notices of top-level windows on the display, matched by their UTF-8 title.
class MapWatch {
 public:
  MapWatch() {
    display_ = XOpenDisplay(nullptr);
    if (display_ == nullptr) fail("display", "cannot open the X display");
    XSelectInput(display_, DefaultRootWindow(display_), SubstructureNotifyMask);
    XFlush(display_);
    utf8_ = XInternAtom(display_, "UTF8_STRING", False);
    net_name_ = XInternAtom(display_, "_NET_WM_NAME", False);
  }
  ~MapWatch() { XCloseDisplay(display_); }
  MapWatch(const MapWatch&) = delete;
  MapWatch& operator=(const MapWatch&) = delete;

  // Drops notices that arrived before a run begins.
  void drain() {
    while (XPending(display_) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
    }
  }

  std::optional<Clock::time_point> wait_mapped(const std::string& title, Clock::time_point deadline) {
    while (Clock::now() < deadline) {
      while (XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        if (event.type == MapNotify && name_of(event.xmap.window) == title) return Clock::now();
      }
      pollfd fd{ConnectionNumber(display_), POLLIN, 0};
      ::poll(&fd, 1, 20);
    }
    return std::nullopt;
  }

 private:
  std::string name_of(Window window) {
    Atom type;
    int format;
    unsigned long items, after;
    unsigned char* data = nullptr;
    std::string name;
    if (XGetWindowProperty(display_, window, net_name_, 0, 1024, False, utf8_, &type, &format, &items, &after, &data) ==
            Success &&
        data != nullptr) {
      name.assign(reinterpret_cast<char*>(data), items);
      XFree(data);
    }
    return name;
  }

  Display* display_ = nullptr;
  Atom utf8_ = None;
  Atom net_name_ = None;
};

struct ProcInfo {
  int pid;
  int ppid;
  std::string comm;
};

std::vector<ProcInfo> processes() {
  std::vector<ProcInfo> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    std::string stat = read_text(entry.path() / "stat");
    std::size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state;
    int ppid = 0;
    rest >> state >> ppid;
    out.push_back({std::stoi(name), ppid, stat.substr(open + 1, close - open - 1)});
  }
  return out;
}

std::vector<ProcInfo> descendants(int root) {
  std::vector<ProcInfo> all = processes();
  std::vector<ProcInfo> out;
  std::set<int> family{root};
  for (bool grew = true; grew;) {
    grew = false;
    for (const ProcInfo& p : all) {
      if (family.count(p.ppid) && !family.count(p.pid)) {
        family.insert(p.pid);
        out.push_back(p);
        grew = true;
      }
    }
  }
  return out;
}

std::optional<double> pss_mib(int pid) {
  std::istringstream lines(read_text(fmt::format("/proc/{}/smaps_rollup", pid)));
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("Pss:")) return std::stod(line.substr(4)) / 1024.0;
  }
  return std::nullopt;
}

// PSS of the program and of the web-view processes under it.
std::pair<double, int> family_pss(int pid) {
  auto own = pss_mib(pid);
  if (!own) fail("memory", fmt::format("no smaps_rollup for {}", pid));
  double total = *own;
  int counted = 1;
  for (const ProcInfo& p : descendants(pid)) {
    if (!p.comm.starts_with("WebKit")) continue;
    if (auto pss = pss_mib(p.pid)) {
      total += *pss;
      ++counted;
    }
  }
  return {total, counted};
}

void end_family(sys::Process& process) {
  std::vector<ProcInfo> family = descendants(static_cast<int>(process.id()));
  ::kill(static_cast<pid_t>(process.id()), SIGTERM);
  for (int i = 0; i < 150; ++i) {
    auto ended = process.try_wait();
    if (!ended || *ended) break;
    std::this_thread::sleep_for(100ms);
  }
  if (auto ended = process.try_wait(); ended && !*ended) {
    (void)process.kill();
    (void)process.wait();
  }
  for (const ProcInfo& p : family) ::kill(p.pid, SIGKILL);
}

struct Sample {
  double window_ms = 0;
  double ready_ms = 0;
  double pss = 0;
  double own_pss = 0;  // the program's own process, without its web-view processes
  int processes = 0;
};

// Tarvel is ready once its mount record holds this build's ready version.
bool tarvel_ready(const fs::path& home) {
  auto record = json::parse_json_text(read_text(home / "run" / "desktop-ui.json"));
  if (!record || !record->is_object()) return false;
  const json::Value* matched = record->get("matched");
  const json::Value* ready = record->get("ready_version");
  return matched && *matched == json::Value(true) && ready && *ready == json::Value(std::string(tarvel::build_values::version));
}

Sample run_tarvel(MapWatch& watch, const std::string& title) {
  fs::path home = fs::temp_directory_path() / fmt::format("tarvel-bench-shell-{}", ::getpid());
  run_home() = home;
  fs::remove_all(home);
  fs::create_directories(home);
  sys::Command command;
  command.program = std::string(TARVEL_STAGE_DIR) + "/Tarvel";
  command.args = {"--home", home.string()};
  sys::SpawnOptions options;
  options.stdout_mode = sys::Stdio::Null;
  options.stderr_mode = sys::Stdio::Null;
  options.kill_on_close = true;
  watch.drain();
  auto t0 = Clock::now();
  auto process = sys::spawn(command, options);
  if (!process) fail("Tarvel", process.error().text());
  Sample s;
  auto mapped = watch.wait_mapped(title, t0 + 30s);
  if (!mapped) {
    end_family(*process);
    fail("Tarvel", "the main window was never mapped");
  }
  s.window_ms = ms_between(t0, *mapped);
  while (!tarvel_ready(home)) {
    if (Clock::now() - t0 > 40s) {
      end_family(*process);
      fail("Tarvel", "the page never reported ready; mount record: " + read_text(home / "run" / "desktop-ui.json"));
    }
    std::this_thread::sleep_for(5ms);
  }
  s.ready_ms = ms_between(t0, Clock::now());
  std::this_thread::sleep_for(kIdle);
  std::tie(s.pss, s.processes) = family_pss(static_cast<int>(process->id()));
  s.own_pss = pss_mib(static_cast<int>(process->id())).value_or(0);
  end_family(*process);
  fs::remove_all(home);
  run_home().clear();
  return s;
}

Sample run_bare(MapWatch& watch, const std::string& title) {
  sys::Command command;
  command.program = BARE_VIEW;
  command.args = {std::string(TARVEL_UI_DIST_DIR) + "/index.html", title};
  sys::SpawnOptions options;
  options.stdout_mode = sys::Stdio::Pipe;
  options.stderr_mode = sys::Stdio::Null;
  options.kill_on_close = true;
  watch.drain();
  auto t0 = Clock::now();
  auto process = sys::spawn(command, options);
  if (!process) fail("bare view", process.error().text());
  sys::PipeEnd out = process->take_stdout();
  std::atomic<std::int64_t> ready_at{0};
  std::jthread reader([&] {
    std::string got;
    char buffer[256];
    while (got.find("ready\n") == std::string::npos) {
      auto n = out.read(buffer, sizeof buffer);
      if (!n || *n == 0) return;
      got.append(buffer, *n);
    }
    ready_at = (Clock::now() - t0).count();
  });
  Sample s;
  auto mapped = watch.wait_mapped(title, t0 + 30s);
  if (!mapped) {
    end_family(*process);
    fail("bare view", "the window was never mapped");
  }
  s.window_ms = ms_between(t0, *mapped);
  while (ready_at == 0) {
    if (Clock::now() - t0 > 40s) {
      end_family(*process);
      fail("bare view", "the page never loaded");
    }
    std::this_thread::sleep_for(5ms);
  }
  s.ready_ms = std::chrono::duration<double, std::milli>(Clock::duration(ready_at.load())).count();
  std::this_thread::sleep_for(kIdle);
  std::tie(s.pss, s.processes) = family_pss(static_cast<int>(process->id()));
  s.own_pss = pss_mib(static_cast<int>(process->id())).value_or(0);
  end_family(*process);
  return s;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

int measure() {
  MapWatch watch;
  std::string title = std::string("Tarvel ") + tarvel::build_values::version + " · 链路工作台";
  std::vector<Sample> tarvel, bare;
  for (int i = 0; i < kRuns; ++i) {
    tarvel.push_back(run_tarvel(watch, title));
    bare.push_back(run_bare(watch, "bench bare web view"));
  }
  auto pick = [](const std::vector<Sample>& v, double Sample::*field) {
    std::vector<double> values;
    for (const Sample& s : v) values.push_back(s.*field);
    return median(values);
  };
  struct Row {
    const char* figure;
    double Sample::*field;
    const char* unit;
    std::string goal;
  };
  double window = pick(tarvel, &Sample::window_ms), ready = pick(tarvel, &Sample::ready_ms);
  double pss = pick(tarvel, &Sample::pss), bare_pss = pick(bare, &Sample::pss);
  Row rows[] = {
      {"window shown", &Sample::window_ms, "ms", fmt::format("< 1000 ms: {}", window < 1000 ? "met" : "missed")},
      {"page ready", &Sample::ready_ms, "ms", fmt::format("< 1500 ms: {}", ready < 1500 ? "met" : "missed")},
      {"idle PSS after ready", &Sample::pss, "MiB",
       fmt::format("< 150 MiB and < 1.3 x floor: {}", pss < 150 && pss < 1.3 * bare_pss ? "met" : "missed")},
  };
  fmt::print("{:<30} {:>14} {:>14} {:>7}  {}\n", "figure", "Tarvel", "floor", "ratio", "goal");
  for (const Row& r : rows) {
    double a = pick(tarvel, r.field), b = pick(bare, r.field);
    fmt::print("{:<30} {:>10.1f} {:<3} {:>10.1f} {:<3} {:>7.2f}  {}\n", r.figure, a, r.unit, b, r.unit, b > 0 ? a / b : 0.0,
               r.goal);
  }
  fmt::print("medians of {} runs, memory {} s after ready; processes counted: Tarvel {}, floor {}; the programs' own processes: "
             "Tarvel {:.1f} MiB, floor {:.1f} MiB (the rest is their web-view processes)\n",
             kRuns, kIdle.count(), tarvel.back().processes, bare.back().processes, pick(tarvel, &Sample::own_pss),
             pick(bare, &Sample::own_pss));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv("DISPLAY") == nullptr || *std::getenv("DISPLAY") == '\0') {
    sys::Command command;
    command.program = "xvfb-run";
    command.args = {"-a", "-s", "-screen 0 1280x900x24", "dbus-run-session", "--", fs::read_symlink("/proc/self/exe").string()};
    for (int i = 1; i < argc; ++i) command.args.emplace_back(argv[i]);
    auto process = sys::spawn(command, {});
    if (!process) fail("xvfb-run", process.error().text());
    auto code = process->wait();
    return code ? *code : 1;
  }
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view flag = argv[i];
    int value = std::atoi(argv[i + 1]);
    if (flag == "--runs" && value > 0) {
      kRuns = value;
    } else if (flag == "--idle-seconds" && value >= 0) {
      kIdle = std::chrono::seconds(value);
    } else {
      fail("arguments", "usage: bench_shell [--runs N] [--idle-seconds S]");
    }
  }
  if (argc % 2 == 0) fail("arguments", "usage: bench_shell [--runs N] [--idle-seconds S]");
  return measure();
}
