// What a user feels of the window: the staged Tarvel from exec to its main window mapped, to
// the page drawing its first snapshot (the moment the page's mount report carries, which Tarvel
// logs) and to the page's mount record saying ready, which waits for the bridge's next report
// tick; between them, where the first draw's time goes, from the page's own marks (its script
// starting, its load ending, its first snapshot asked and answered; Tarvel logs them after the
// mount report) and from the backend's log (the first snapshot request arriving and built). Then
// its idle memory (PSS of Tarvel and its web-view processes, 10 s after ready), beside two floors
// measured the same way in the same run: a bare GTK + WebKitGTK view of the same built page with
// the engine's defaults, and the same bare view with the window's web settings, whose page's
// script start and load end are read from the page as Tarvel's are: their views report the load
// finished before the page's module script has run, so that moment is shown apart. Like the bare
// views, which keep their engine's data folders, Tarvel keeps one data folder for the series,
// and each starts once unmeasured first. Without a display it runs itself again under xvfb-run
// with a session bus. Prints one table; exits non-zero only when a step fails.
//
//   bench_shell [--runs N] [--idle-seconds S]    defaults 3 runs, 10 s
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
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

// The data folder of Tarvel's starts, removed however the series ends.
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

// One figure of a process's smaps_rollup ("Pss", "Private_Dirty", ...), in MiB.
std::optional<double> rollup_mib(int pid, std::string_view field) {
  std::istringstream lines(read_text(fmt::format("/proc/{}/smaps_rollup", pid)));
  std::string prefix = fmt::format("{}:", field);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with(prefix)) return std::stod(line.substr(prefix.size())) / 1024.0;
  }
  return std::nullopt;
}

std::optional<double> pss_mib(int pid) { return rollup_mib(pid, "Pss"); }

// Memory no other process shares, which other programs on the machine do not change.
double private_mib(int pid) { return rollup_mib(pid, "Private_Clean").value_or(0) + rollup_mib(pid, "Private_Dirty").value_or(0); }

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
  // A bare view's load finished as its view reported it (Tarvel does not log that moment).
  double view_loaded_ms = 0;
  // The page's own moments (a bare view has only its script start and load end).
  double script_ms = 0;
  double load_ms = 0;
  double page_asked_ms = 0;
  double backend_asked_ms = 0;
  double backend_built_ms = 0;
  double page_answered_ms = 0;
  double drawn_ms = 0;  // the first snapshot on screen; a bare view's load end
  double ready_ms = 0;
  double pss = 0;
  int processes = 0;
  std::map<std::string, double> by_kind;  // PSS by process name: the program's own and each web process kind
  double private_total = 0;
};

Sample measure_family(sys::Process& process, Sample s) {
  int pid = static_cast<int>(process.id());
  std::tie(s.pss, s.processes) = family_pss(pid);
  s.by_kind["own"] = pss_mib(pid).value_or(0);
  s.private_total = private_mib(pid);
  for (const ProcInfo& p : descendants(pid)) {
    if (!p.comm.starts_with("WebKit")) continue;
    s.by_kind[p.comm] += pss_mib(p.pid).value_or(0);
    s.private_total += private_mib(p.pid);
  }
  return s;
}

// Tarvel is ready once its mount record holds this build's ready version.
bool tarvel_ready(const fs::path& home) {
  auto record = json::parse_json_text(read_text(home / "run" / "desktop-ui.json"));
  if (!record || !record->is_object()) return false;
  const json::Value* matched = record->get("matched");
  const json::Value* ready = record->get("ready_version");
  return matched && *matched == json::Value(true) && ready && *ready == json::Value(std::string(tarvel::build_values::version));
}

// The moment Tarvel logged for the page's first drawn snapshot, ms since 1970.
std::optional<double> first_drawn_at(const fs::path& home) {
  constexpr std::string_view kLine = "Desktop UI first drawn: ";
  std::string log = read_text(home / "logs" / "tarvel.log");
  std::size_t at = log.rfind(kLine);
  if (at == std::string::npos) return std::nullopt;
  try {
    return std::stod(log.substr(at + kLine.size()));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The text after the last line holding `prefix` in Tarvel's log, up to its line's end.
std::optional<std::string> last_logged(const fs::path& home, std::string_view prefix) {
  std::string log = read_text(home / "logs" / "tarvel.log");
  std::size_t at = log.rfind(prefix);
  if (at == std::string::npos) return std::nullopt;
  at += prefix.size();
  return log.substr(at, log.find('\n', at) - at);
}

// A page's marks as JSON text: name to ms since 1970.
std::optional<std::map<std::string, double>> marks_of(const std::string& text) {
  auto value = json::parse_json_text(text);
  if (!value || !value->is_object()) return std::nullopt;
  std::map<std::string, double> marks;
  for (const auto& [name, at] : value->as_object()) {
    if (at.is_u64()) marks[name] = static_cast<double>(at.as_u64());
  }
  return marks;
}

// The page's marks, logged once Tarvel read them after the mount report.
std::optional<std::map<std::string, double>> page_marks(const fs::path& home) {
  auto text = last_logged(home, "Desktop UI marks: ");
  if (!text) return std::nullopt;
  return marks_of(*text);
}

// The backend's moments for the first snapshot: its request arriving and its document built.
std::optional<std::pair<double, double>> backend_snapshot(const fs::path& home) {
  auto text = last_logged(home, "First page snapshot: asked ");
  if (!text) return std::nullopt;
  double asked = 0, built = 0;
  if (std::sscanf(text->c_str(), "%lf, built %lf", &asked, &built) != 2) return std::nullopt;
  return std::pair{asked, built};
}

double wall_ms(std::chrono::system_clock::time_point at) {
  return std::chrono::duration<double, std::milli>(at.time_since_epoch()).count();
}

// One start of Tarvel on the series' data folder. The record and the log are the previous
// start's until this one writes them, so they go first. A warm-up start ends once ready.
Sample run_tarvel(MapWatch& watch, const std::string& title, bool warm_up) {
  const fs::path& home = run_home();
  fs::remove(home / "logs" / "tarvel.log");
  fs::remove(home / "run" / "desktop-ui.json");
  sys::Command command;
  command.program = std::string(TARVEL_STAGE_DIR) + "/Tarvel";
  command.args = {"--home", home.string()};
  sys::SpawnOptions options;
  options.stdout_mode = sys::Stdio::Null;
  options.stderr_mode = sys::Stdio::Null;
  options.kill_on_close = true;
  watch.drain();
  auto t0 = Clock::now();
  auto wall0 = std::chrono::system_clock::now();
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
  if (warm_up) {
    end_family(*process);
    return s;
  }
  // Logged with the mount report, so it is there by now or a moment later.
  std::optional<double> drawn = first_drawn_at(home);
  for (int i = 0; !drawn && i < 100; ++i) {
    std::this_thread::sleep_for(20ms);
    drawn = first_drawn_at(home);
  }
  if (!drawn) {
    end_family(*process);
    fail("Tarvel", "the page's first drawn snapshot was never logged");
  }
  double start = wall_ms(wall0);
  s.drawn_ms = *drawn - start;
  // The marks are read from the page after its report, once its load has ended.
  std::optional<std::map<std::string, double>> marks = page_marks(home);
  for (int i = 0; (!marks || !marks->count("load-end")) && i < 250; ++i) {
    std::this_thread::sleep_for(20ms);
    marks = page_marks(home);
  }
  auto backend = backend_snapshot(home);
  const char* wanted[] = {"script-start", "load-end", "snapshot-asked", "snapshot-answered"};
  for (const char* name : wanted) {
    if (!marks || !marks->count(name)) {
      end_family(*process);
      fail("Tarvel", fmt::format("the page's mark {} was never logged", name));
    }
  }
  if (!backend) {
    end_family(*process);
    fail("Tarvel", "the backend's first snapshot was never logged");
  }
  s.script_ms = marks->at("script-start") - start;
  s.load_ms = marks->at("load-end") - start;
  s.page_asked_ms = marks->at("snapshot-asked") - start;
  s.page_answered_ms = marks->at("snapshot-answered") - start;
  s.backend_asked_ms = backend->first - start;
  s.backend_built_ms = backend->second - start;
  std::this_thread::sleep_for(kIdle);
  s = measure_family(*process, s);
  end_family(*process);
  return s;
}

// The bare view, with the engine's defaults or with the window's web settings.
Sample run_bare(MapWatch& watch, const std::string& title, bool tuned, bool warm_up) {
  sys::Command command;
  command.program = BARE_VIEW;
  command.args = {std::string(TARVEL_UI_DIST_DIR) + "/index.html", title};
  if (tuned) command.args.emplace_back("tuned");
  sys::SpawnOptions options;
  options.stdout_mode = sys::Stdio::Pipe;
  options.stderr_mode = sys::Stdio::Null;
  options.kill_on_close = true;
  watch.drain();
  auto t0 = Clock::now();
  auto wall0 = std::chrono::system_clock::now();
  auto process = sys::spawn(command, options);
  if (!process) fail("bare view", process.error().text());
  sys::PipeEnd out = process->take_stdout();
  // The view's "loaded" line, timed here; then its page's marks line.
  std::atomic<std::int64_t> loaded_at{0};
  std::atomic<bool> marked{false};
  std::string marks_text;
  std::jthread reader([&] {
    std::string got;
    char buffer[256];
    for (;;) {
      std::size_t end = got.find('\n');
      while (end == std::string::npos) {
        auto n = out.read(buffer, sizeof buffer);
        if (!n || *n == 0) return;
        got.append(buffer, *n);
        end = got.find('\n');
      }
      std::string line = got.substr(0, end);
      got.erase(0, end + 1);
      if (line == "loaded") {
        loaded_at = (Clock::now() - t0).count();
      } else if (line.starts_with("marks ")) {
        marks_text = line.substr(6);
        marked = true;
        return;
      }
    }
  });
  Sample s;
  auto mapped = watch.wait_mapped(title, t0 + 30s);
  if (!mapped) {
    end_family(*process);
    fail("bare view", "the window was never mapped");
  }
  s.window_ms = ms_between(t0, *mapped);
  while (!marked) {
    if (Clock::now() - t0 > 40s) {
      end_family(*process);
      fail("bare view", "the page never loaded");
    }
    std::this_thread::sleep_for(5ms);
  }
  s.view_loaded_ms = std::chrono::duration<double, std::milli>(Clock::duration(loaded_at.load())).count();
  auto marks = marks_of(marks_text);
  if (!marks || !marks->count("load-end") || !marks->count("script-start")) {
    end_family(*process);
    fail("bare view", "the page's marks lack its script start or load end: " + marks_text);
  }
  double start = wall_ms(wall0);
  s.script_ms = marks->at("script-start") - start;
  s.load_ms = marks->at("load-end") - start;
  s.drawn_ms = s.ready_ms = s.load_ms;
  if (warm_up) {
    end_family(*process);
    return s;
  }
  std::this_thread::sleep_for(kIdle);
  s = measure_family(*process, s);
  end_family(*process);
  return s;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

struct Figure {
  double median = 0, min = 0, max = 0;
};

Figure figure_of(const std::vector<Sample>& runs, const std::function<double(const Sample&)>& field) {
  std::vector<double> values;
  for (const Sample& s : runs) values.push_back(field(s));
  return {median(values), *std::min_element(values.begin(), values.end()), *std::max_element(values.begin(), values.end())};
}

std::string cell(const Figure& f, int decimals) {
  return fmt::format("{:.{}f} ({:.{}f}-{:.{}f})", f.median, decimals, f.min, decimals, f.max, decimals);
}

int measure() {
  MapWatch watch;
  std::string title = std::string("Tarvel ") + tarvel::build_values::version + " · 链路工作台";
  // The bare views keep their engine's data folders between starts; Tarvel keeps one data
  // folder for the series, as it does between a user's sign-ins. Each starts once unmeasured.
  run_home() = fs::temp_directory_path() / fmt::format("tarvel-bench-shell-{}", ::getpid());
  fs::remove_all(run_home());
  fs::create_directories(run_home());
  std::vector<Sample> tarvel, bare, tuned;
  for (int i = -1; i < kRuns; ++i) {
    bool warm_up = i < 0;
    Sample t = run_tarvel(watch, title, warm_up);
    Sample b = run_bare(watch, "bench bare web view", false, warm_up);
    Sample u = run_bare(watch, "bench bare web view", true, warm_up);
    if (warm_up) continue;
    tarvel.push_back(t);
    bare.push_back(b);
    tuned.push_back(u);
  }
  fs::remove_all(run_home());
  run_home().clear();
  struct Row {
    const char* figure;
    double Sample::*field;
    int decimals;
    bool bare;  // the bare views have this figure too
    bool own = true;  // Tarvel has it
  };
  const Row rows[] = {{"window shown (ms)", &Sample::window_ms, 0, true},
                      {"page script start (ms)", &Sample::script_ms, 0, true},
                      {"view reports load finished (ms)", &Sample::view_loaded_ms, 0, true, false},
                      {"page load end (ms)", &Sample::load_ms, 0, true},
                      {"page asks 1st snapshot (ms)", &Sample::page_asked_ms, 0, false},
                      {"backend gets 1st request (ms)", &Sample::backend_asked_ms, 0, false},
                      {"backend built 1st snapshot (ms)", &Sample::backend_built_ms, 0, false},
                      {"page has 1st snapshot (ms)", &Sample::page_answered_ms, 0, false},
                      {"first snapshot drawn (ms)", &Sample::drawn_ms, 0, true},
                      {"page ready (ms)", &Sample::ready_ms, 0, true},
                      {"idle PSS after ready (MiB)", &Sample::pss, 1, true}};
  constexpr int kRows = sizeof rows / sizeof rows[0];
  Figure got[kRows][3];
  const std::vector<Sample>* columns[] = {&tarvel, &bare, &tuned};
  for (int r = 0; r < kRows; ++r) {
    for (int c = 0; c < 3; ++c) got[r][c] = figure_of(*columns[c], [&](const Sample& s) { return s.*rows[r].field; });
  }
  auto met = [](bool yes) { return yes ? "met" : "missed"; };
  const Figure& window = got[0][0];
  const Figure& tuned_window = got[0][2];
  const Figure& tuned_load = got[3][2];
  const Figure& drawn = got[8][0];
  const Figure& ready = got[9][0];
  const Figure& pss = got[10][0];
  const Figure& tuned_pss = got[10][2];
  std::map<int, std::string> goals = {
      {0, fmt::format("< 1000 ms: {}; <= tuned: {}", met(window.median < 1000), met(window.median <= tuned_window.median))},
      {8, fmt::format("<= 1.25 x tuned load end: {}; <= tuned + 250 ms: {}",
                      met(drawn.median <= 1.25 * tuned_load.median), met(drawn.median <= tuned_load.median + 250))},
      {9, fmt::format("<= 1000 ms and <= tuned + 250 ms: {}",
                      met(ready.median <= 1000 && ready.median <= got[9][2].median + 250))},
      {10, fmt::format("< 150 MiB: {}; <= 1.1 x tuned: {}", met(pss.median < 150), met(pss.median <= 1.1 * tuned_pss.median))},
  };
  fmt::print("{:<32} {:>22} {:>22} {:>22} {:>9} {:>9}  {}\n", "figure: median (min-max)", "Tarvel", "bare default",
             "bare tuned", "/default", "/tuned", "goal");
  for (int r = 0; r < kRows; ++r) {
    auto ratio = [&](int c) {
      return fmt::format("{:.2f}", got[r][c].median > 0 ? got[r][0].median / got[r][c].median : 0.0);
    };
    auto bare_cell = [&](int c) { return rows[r].bare ? cell(got[r][c], rows[r].decimals) : std::string("-"); };
    bool ratios = rows[r].bare && rows[r].own;
    fmt::print("{:<32} {:>22} {:>22} {:>22} {:>9} {:>9}  {}\n", rows[r].figure,
               rows[r].own ? cell(got[r][0], rows[r].decimals) : std::string("-"), bare_cell(1), bare_cell(2),
               ratios ? ratio(1) : "-", ratios ? ratio(2) : "-", goals[r]);
  }
  fmt::print("{} runs each after one unmeasured start, memory {} s after ready; times from exec. Tarvel's page rows are the page's own performance "
             "marks and navigation timing, its backend rows the backend's log of the first snapshot request, its "
             "first snapshot drawn the moment its page marks, its ready the mount record written on the bridge's "
             "next report tick. The bare views' script start and load end are their page's own marks and navigation "
             "timing, read the same way; their first drawn and ready are that load end. Their views report the load "
             "finished before the page's module script has run, so that moment is shown apart and compared with "
             "nothing.\n",
             kRuns, kIdle.count());
  const char* names[] = {"Tarvel", "bare default", "bare tuned"};
  for (int c = 0; c < 3; ++c) {
    std::set<std::string> kinds;
    for (const Sample& s : *columns[c]) {
      for (const auto& [kind, pss] : s.by_kind) kinds.insert(kind);
    }
    std::string parts;
    for (const std::string& kind : kinds) {
      Figure f = figure_of(*columns[c], [&](const Sample& s) {
        auto found = s.by_kind.find(kind);
        return found == s.by_kind.end() ? 0.0 : found->second;
      });
      parts += fmt::format("{}{} {:.1f}", parts.empty() ? "" : ", ", kind, f.median);
    }
    fmt::print("{}: PSS by process {} MiB ({} processes); private memory {} MiB\n", names[c], parts,
               columns[c]->back().processes, cell(figure_of(*columns[c], [](const Sample& s) { return s.private_total; }), 1));
  }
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
