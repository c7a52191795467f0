// What a user waits for when a route starts or switches, beside the floor it cannot beat,
// measured in the same run: the engine's start of 1, 10 and 50 routes (smart routing off
// and on) beside the stand-in core started directly on the same final configuration; a live
// switch of the system-proxy route beside one direct group selection; a reload in place
// beside one direct PUT /configs. Nodes are microsocks on loopback; the data folder is a
// temporary one. Prints one table and exits non-zero only when a step fails.
//
//   bench_engine [--runs N]     N runs per figure (default 5; the switches twice as many)
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/json/compact.h"
#include "common/json/reader.h"
#include "common/log/log.h"
#include "common/sys/process.h"
#include "common/sys/socket.h"
#include "common/yaml/writer.h"
#include "desktop/core/config_client.h"
#include "desktop/core/config_request.h"
#include "desktop/core/controller_client.h"
#include "desktop/core/core_process.h"
#include "desktop/core/engine.h"
#include "desktop/core/final_config.h"
#include "desktop/core/lifecycle.h"
#include "desktop/core/run_files.h"
#include "desktop/settings/app_dir.h"
#include "desktop/settings/data_dir.h"
#include "tests/helpers/child_process.h"
#include "tests/helpers/core_process.h"

namespace {

namespace fs = std::filesystem;
namespace json = tarvel::json;
namespace core = tarvel::core;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Set by main before Bench is made and not changed afterwards; switches() doubles it.
int kRuns = 5;

// Fractional milliseconds on the steady clock, so a change of the system time during a run does
// not distort a figure.
double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Spread {
  double median = 0, low = 0, high = 0;
};

// Takes its own copy because it sorts, so the caller's values keep their order. For 9, 3, 5, 4 the
// sorted list is 3, 4, 5, 9, which gives median (4 + 5) / 2 = 4.5, low 3 and high 9. An empty list
// gives zeros.
Spread spread_of(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  Spread s;
  if (values.empty()) return s;
  std::size_t n = values.size();
  s.median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  s.low = values.front();
  s.high = values.back();
  return s;
}

// One line of the printed table. An empty optional prints as "-", which is how the stage rows show
// that they have no floor.
struct Row {
  std::string figure;
  std::optional<Spread> tarvel;
  std::optional<Spread> floor;
  std::string goal;
};

std::string cell(const std::optional<Spread>& s) {
  if (!s) return "-";
  return fmt::format("{:.1f} ms ({:.1f}-{:.1f})", s->median, s->low, s->high);
}

void print_table(const std::vector<Row>& rows) {
  fmt::print("{:<44} {:>26} {:>26} {:>7}  {}\n", "figure", "Tarvel median (min-max)", "floor median (min-max)",
             "ratio", "goal");
  for (const Row& r : rows) {
    // The ratio needs both figures and a floor above zero, which also keeps the division defined.
    // Medians of 240 ms and 160 ms print as 1.50.
    std::string ratio = r.tarvel && r.floor && r.floor->median > 0
                            ? fmt::format("{:.2f}", r.tarvel->median / r.floor->median)
                            : "-";
    fmt::print("{:<44} {:>26} {:>26} {:>7}  {}\n", r.figure, cell(r.tarvel), cell(r.floor), ratio, r.goal);
  }
}

// std::exit does not unwind the stack, so the destructors of the callers' locals do not run and
// the probe has to be stopped here explicitly.
[[noreturn]] void fail(std::string_view step, std::string_view why) {
  fmt::print(stderr, "bench/engine: {} failed: {}\n", step, why);
  core::stop_config_probe();
  std::exit(1);
}

// Keeps in memory the proxy settings the engine reads and writes, so switching the system proxy on
// in a run does not go through to the desktop's own settings.
struct MemoryStore : tarvel::platform::InternetSettingsStore {
  json::Value values = *json::parse_json_text(
      R"({"ProxyEnable": null, "ProxyServer": null, "ProxyOverride": null, "AutoConfigURL": null})");
  std::expected<json::Value, tarvel::settings::AppError> read() override { return values; }
  // Merges instead of replacing: a write that holds only ProxyEnable leaves the other three keys
  // as they were.
  std::expected<void, tarvel::settings::AppError> write(const json::Value& v) override {
    for (const auto& m : v.as_object()) values.as_object().set(m.key, m.value);
    return {};
  }
};

// The stage list of the last start, taken from the engine's own log record.
class StageLog {
 public:
  // The sink captures this object, so the StageLog has to stay at its address for as long as
  // records can arrive.
  void install() {
    tarvel::log::set_sink([this](const tarvel::log::Record& record) {
      constexpr std::string_view kPrefix = "内核启动分段：";
      // The match depends on the engine's exact target and wording. If either changes there,
      // nothing is captured and the stage rows vanish from the table without an error.
      if (record.target != "tarvel.startup" || !record.message.starts_with(kPrefix)) return;
      std::lock_guard lock(mutex_);
      // Each matching record overwrites the one before, so take() has to follow each start for its
      // stages to be counted.
      last_ = record.message.substr(kPrefix.size());
    });
  }
  // {stage name -> ms} of the last start.
  std::vector<std::pair<std::string, double>> take() {
    // The lock is held for the whole parse because rest is a view into last_, which the sink may
    // replace from another thread.
    std::lock_guard lock(mutex_);
    std::vector<std::pair<std::string, double>> out;
    std::string_view rest = last_;
    while (!rest.empty()) {
      std::size_t cut = rest.find(" · ");
      std::string_view entry = rest.substr(0, cut);
      // The separator's size is taken from the literal since the middle dot is more than one byte
      // in UTF-8. The last entry has no separator after it, so rest becomes empty and the loop
      // ends.
      rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + std::string_view(" · ").size());
      std::size_t ms = entry.find(" ms");
      // Searching back from just before " ms" finds the space in front of the number, so a stage
      // name may itself contain spaces. In "a 12.5 ms", ms is 6 and space is 1, which gives the
      // name "a" and the four characters "12.5". An entry without either mark is skipped.
      std::size_t space = entry.rfind(' ', ms == std::string_view::npos ? 0 : ms - 1);
      if (ms == std::string_view::npos || space == std::string_view::npos) continue;
      std::string name(entry.substr(0, space));
      out.emplace_back(name, std::stod(std::string(entry.substr(space + 1, ms - space - 1))));
    }
    // Cleared so that a start which logs no stages does not count those of the start before it.
    // This comes after the loop because the views point into the string.
    last_.clear();
    return out;
  }

 private:
  std::mutex mutex_;
  std::string last_;
};

// Owns what the figures share: three proxy nodes, a fixed set of ports, the settings store and the
// stage log. The engines and cores under test are made inside the methods and are stopped there,
// so one figure does not run beside the processes of another.
class Bench {
 public:
  Bench() {
    // Two different exit nodes are needed so that the reload figure can move R1 to an exit that
    // really has another port.
    for (auto* node : {&entry_, &exit_, &other_exit_}) {
      auto started = tarvel::testing::start_microsocks();
      if (!started) fail("microsocks", started.error());
      *node = std::move(*started);
    }
    // Indexes 0 to 49 serve up to 50 routes and index 50 is the smart-routing port. More than 50
    // routes would need a longer list here and another index in settings().
    for (int i = 0; i < 51; ++i) ports_.push_back(tarvel::testing::free_port());
  }

  // `routes` routes R1..Rn, each e<i> -> x<i> on its own port; `pad` names an unused node
  // so that each start asks the probe afresh instead of its cache.
  json::Value settings(int routes, bool smart, std::string_view system_route = "R1", std::string_view r1_exit = "x1",
                       std::string_view pad = "") const {
    json::Object nodes;
    json::Array list;
    auto node = [](std::uint16_t port) {
      return json::Value(json::Object{{"type", "socks5"}, {"server", "127.0.0.1"}, {"port", port}});
    };
    for (int i = 1; i <= routes; ++i) {
      // The names differ for each route, but all entries lead to one node and all exits to
      // another, so the configuration grows with the routes while the number of node processes
      // stays the same.
      nodes.push_back(fmt::format("e{}", i), node(entry_.port));
      nodes.push_back(fmt::format("x{}", i), node(exit_.port));
      // Only R1 takes its exit from the argument, so settings made with r1_exit "other" differ
      // from the default in a single route.
      list.push_back(json::Object{{"name", fmt::format("R{}", i)},
                                  {"mode", "VPN直连"},
                                  {"entry", fmt::format("e{}", i)},
                                  {"exit", i == 1 ? std::string(r1_exit) : fmt::format("x{}", i)},
                                  {"port", ports_[i - 1]}});
    }
    // Present in each document, used or not, so moving R1 to it changes the route and leaves the
    // node list alone.
    nodes.push_back("other", node(other_exit_.port));
    if (!pad.empty()) nodes.push_back(std::string(pad), node(1));
    json::Object doc{{"nodes", std::move(nodes)},
                     {"routes", std::move(list)},
                     {"system_proxy_route", std::string(system_route)},
                     {"system_proxy_enabled", true}};
    if (smart) {
      doc.push_back("smart_routing", json::Object{{"enabled", true}, {"port", ports_[50]}, {"rules", json::Array{}}});
    }
    return json::Value(std::move(doc));
  }

  // The ports come from the generated configuration and not from ports_, so the wait covers the
  // listeners the core is told to open.
  static std::vector<std::uint16_t> listener_ports(const json::Value& config) {
    auto ports = core::config_listener_ports(config);
    if (!ports) fail("listener ports", ports.error().message);
    return *ports;
  }

  // Waits for the ports one after another. While it waits for one, the others go on opening, so
  // the total is close to the slowest listener and not the sum. The deadline is shared by all
  // ports and is checked only after a failed attempt, so a return of false can come up to about
  // 200 ms late.
  static bool all_accept(const std::vector<std::uint16_t>& ports, Clock::time_point deadline) {
    for (std::uint16_t port : ports) {
      for (;;) {
        if (tarvel::sys::tcp_connect("127.0.0.1", port, tarvel::sys::deadline_in(200ms))) break;
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
      }
    }
    return true;
  }

  // The engine's start until every listener accepts; stopped after each run.
  // Stages in the order the engine reports them.
  using Stages = std::vector<std::pair<std::string, std::vector<double>>>;

  // Times a new engine on each run, from the call of start() until all listeners accept. The
  // configuration generated here serves only to learn the ports and is made before the clock
  // starts; the engine is given the settings document.
  std::pair<Spread, Stages> engine_start(int routes, bool smart) {
    std::vector<double> times;
    Stages stages;
    for (int run = 0; run < kRuns; ++run) {
      json::Value doc = settings(routes, smart, "R1", "x1", fmt::format("pad-{}-{}-{}", routes, smart, run + pads_++));
      auto config = core::generate_core_config(settings(routes, smart), false);
      if (!config) fail("configuration", config.error().message);
      std::vector<std::uint16_t> ports = listener_ports(*config);
      core::CoreEngine engine(store_);
      auto t0 = Clock::now();
      if (auto started = engine.start(doc); !started) fail("engine start", started.error().message);
      // A return from start() is not taken as the end of the start: the clock stops only once
      // connections are accepted, the same end point as in direct_start, so the two can be
      // compared.
      if (!all_accept(ports, t0 + 10s)) fail("engine start", "a listener does not accept");
      times.push_back(ms_since(t0));
      for (const auto& stage : stage_log_.take()) {
        // A linear search over a vector keeps the stages in the order they were first reported,
        // which a map sorted by name would lose.
        auto found = std::find_if(stages.begin(), stages.end(), [&](const auto& s) { return s.first == stage.first; });
        // insert can move the vector's storage, so found has to take the iterator it returns.
        if (found == stages.end()) found = stages.insert(stages.end(), {stage.first, {}});
        found->second.push_back(stage.second);
      }
      // The next run listens on the same ports, so this engine has to be stopped first.
      if (auto stopped = engine.stop(); !stopped) fail("engine stop", stopped.error().message);
    }
    return {spread_of(times), stages};
  }

  // The stand-in core on the engine's final configuration, started directly.
  Spread direct_start(int routes, bool smart) {
    // Gives the floor for engine_start: the same routes and the same end point, but with only the
    // process start and the hand-over of a ready configuration inside the clock.
    json::Value doc = settings(routes, smart);
    auto config = core::generate_core_config(doc, false);
    if (!config) fail("configuration", config.error().message);
    std::vector<std::uint16_t> ports = listener_ports(*config);
    // This engine is never started. It supplies the run folder and the controller endpoint that go
    // with the final configuration.
    core::CoreEngine scratch(store_);
    auto folder = core::make_run_folder(scratch);
    if (!folder) fail("run folder", folder.error().message);
    scratch.set_endpoint(core::ControllerEndpoint{core::new_controller_secret(), tarvel::testing::free_port()});
    // The build changes *config in place, so the text is made from it only afterwards. The ports
    // were read before this step.
    if (auto built = core::build_core_config(scratch, doc, *config); !built) fail("final configuration", built.error().message);
    // Serialized once, outside the timed loop, so the floor contains no generation or formatting
    // work.
    std::string text = json::compact_json(*config, {});
    std::vector<double> times;
    for (int run = 0; run < kRuns; ++run) {
      tarvel::sys::SpawnOptions options;
      options.stdin_mode = tarvel::sys::Stdio::Pipe;
      // Output is discarded instead of piped: nobody would read the pipe here, and a full one
      // would block the core.
      options.stdout_mode = tarvel::sys::Stdio::Null;
      options.stderr_mode = tarvel::sys::Stdio::Null;
      options.kill_on_close = true;
      auto t0 = Clock::now();
      auto process = tarvel::sys::spawn(core::core_command(*folder), options);
      if (!process) fail("direct core", process.error().text());
      {
        // The inner block destroys input before the polling starts. If the pipe stayed open, a
        // core that reads its input to the end would go on waiting.
        tarvel::sys::PipeEnd input = process->take_stdin();
        (void)input.write_all(text);
      }
      if (!all_accept(ports, t0 + 10s)) fail("direct core", "a listener does not accept");
      times.push_back(ms_since(t0));
      (void)process->kill();
      (void)process->wait();
    }
    scratch.set_run_dir(std::nullopt);
    return spread_of(times);
  }

  // Live switch and reload on a running core of 10 routes with smart routing, each beside its direct request.
  void switches(std::vector<Row>& rows) {
    // Smart routing on: its traffic follows the system-proxy route through the group.
    json::Value on_r1 = settings(10, true, "R1");
    // Differs from on_r1 only in the system-proxy route, while moved differs only in R1's exit.
    // The first pair therefore exercises the live switch and the second the reload.
    json::Value on_r2 = settings(10, true, "R2");
    json::Value moved = settings(10, true, "R1", "other");
    core::CoreEngine engine(store_);
    if (auto started = engine.start(on_r1); !started) fail("engine start", started.error().message);
    auto endpoint = engine.controller_endpoint();
    if (!endpoint) fail("engine start", "no controller");
    // Returns an empty string when the request fails, the status is not 200, the body does not
    // parse or "now" is missing. An empty string equals no member name, so the polling below
    // simply asks again.
    auto now_of = [&](std::string_view group) {
      auto reply = core::core_controller_request(*endpoint, "GET", fmt::format("/proxies/{}", group), 5.0);
      if (!reply || reply->status != 200) return std::string();
      auto body = json::parse_json_text(reply->body);
      const json::Value* now = body ? body->get("now") : nullptr;
      return now && now->is_string() ? now->as_string() : std::string();
    };

    std::vector<double> live, select;
    // switch_exit is given the settings it leaves as well as those it goes to, so current has to
    // follow what the engine is running. It starts at the document passed to start().
    const json::Value* current = &on_r1;
    for (int run = 0; run < kRuns * 2; ++run) {
      // Run 0 goes to on_r2 and run 1 comes back. The count of runs is even, so the loop ends on
      // on_r1.
      const json::Value* target = current == &on_r1 ? &on_r2 : &on_r1;
      std::string member = target == &on_r2 ? "tarvel-2-exit" : "tarvel-1-exit";
      auto t0 = Clock::now();
      if (auto done = engine.switch_exit(*current, *target, false); !done) fail("live switch", done.error().message);
      // The clock runs until the controller itself reports the new member, not only until
      // switch_exit returns. There is no sleep; the requests pace the loop, and ten seconds
      // without the change ends the bench.
      while (now_of("tarvel-selected-route") != member) {
        if (ms_since(t0) > 10000) fail("live switch", "the group never showed the new member");
      }
      live.push_back(ms_since(t0));
      current = target;
    }
    for (int run = 0; run < kRuns * 2; ++run) {
      // The loop above left the group on tarvel-1-exit, so starting with tarvel-2-exit makes each
      // selection a real change. The even count ends on tarvel-1-exit again, which matches the
      // settings current still points to.
      std::string member = run % 2 ? "tarvel-1-exit" : "tarvel-2-exit";
      auto t0 = Clock::now();
      if (auto done = core::select_proxy(*endpoint, "tarvel-selected-route", member); !done) {
        fail("direct selection", done.error().message);
      }
      select.push_back(ms_since(t0));
    }
    Spread live_spread = spread_of(live);
    rows.push_back({"live switch (10 routes + smart, same config)", live_spread, spread_of(select),
                    fmt::format("< 100 ms: {}", live_spread.median < 100 ? "met" : "missed")});

    std::vector<double> reload, put;
    for (int run = 0; run < kRuns * 2; ++run) {
      // current is on_r1 here, so the first reload goes to moved and the runs then alternate. Here
      // the clock stops when switch_exit returns.
      const json::Value* target = current == &moved ? &on_r1 : &moved;
      auto t0 = Clock::now();
      if (auto done = engine.switch_exit(*current, *target, false); !done) fail("reload", done.error().message);
      reload.push_back(ms_since(t0));
      current = target;
    }
    std::vector<std::string> payloads;
    // Both payloads are made before any timing and against the running engine, so they fit the
    // core that receives them. The controller takes the configuration as YAML text inside a JSON
    // object.
    for (const json::Value* doc : {&on_r1, &moved}) {
      auto config = core::generate_core_config(*doc, false);
      if (!config) fail("configuration", config.error().message);
      if (auto built = core::build_core_config(engine, *doc, *config); !built) fail("final configuration", built.error().message);
      payloads.push_back(json::compact_json(json::Value(json::Object{{"payload", tarvel::yaml::yaml_dump(*config)}}), {}));
    }
    for (int run = 0; run < kRuns * 2; ++run) {
      auto t0 = Clock::now();
      auto reply = core::core_controller_request(*endpoint, "PUT", "/configs?force=false", 15.0, payloads[run % 2]);
      // The controller answers an accepted reload with 204 and no body, so any other status ends
      // the bench.
      if (!reply || reply->status != 204) fail("direct reload", reply ? fmt::format("status {}", reply->status) : reply.error().message);
      put.push_back(ms_since(t0));
    }
    rows.push_back({"reload in place (10 routes + smart, new exit)", spread_of(reload), spread_of(put), ""});
    if (auto stopped = engine.stop(); !stopped) fail("engine stop", stopped.error().message);
  }

  // The log sink has to be installed before the first counted start, or its stages would be
  // missed. Each floor is measured right after the figure it belongs to, so both see the machine
  // in a similar state.
  void run() {
    stage_log_.install();
    // The first start also starts the probe helper; it is not counted.
    (void)engine_start(1, false);
    std::vector<Row> rows;
    // Kept apart from rows so that the stage breakdown is printed below all the main figures.
    std::vector<Row> stage_rows;
    for (bool smart : {false, true}) {
      for (int routes : {1, 10, 50}) {
        auto [start, stages] = engine_start(routes, smart);
        Spread floor = direct_start(routes, smart);
        std::string label = fmt::format("start, {} route{}, smart routing {}", routes, routes == 1 ? "" : "s",
                                        smart ? "on" : "off");
        std::string goal;
        // Only the ten-route rows carry a goal. Medians of 420 ms and 180 ms give 240 ms over,
        // which is "met".
        if (routes == 10) {
          double over = start.median - floor.median;
          goal = fmt::format("< floor + 300 ms: {:.0f} ms over, {}", over, over < 300 ? "met" : "missed");
        }
        rows.push_back({label, start, floor, goal});
        for (auto& [name, values] : stages) {
          stage_rows.push_back({fmt::format("  {} · {}", label, name), spread_of(values), std::nullopt, ""});
        }
      }
    }
    switches(rows);
    rows.insert(rows.end(), stage_rows.begin(), stage_rows.end());
    print_table(rows);
  }

 private:
  tarvel::testing::ProxyServer entry_, exit_, other_exit_;
  std::vector<std::uint16_t> ports_;
  // Shared by all the engines, so proxy values written during one run are still there when the
  // next engine starts.
  std::shared_ptr<MemoryStore> store_ = std::make_shared<MemoryStore>();
  StageLog stage_log_;
  int pads_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  // atoi gives 0 for text that is not a number, so "--runs x" and "--runs 0" both end at the usage
  // message with status 2.
  if (argc == 3 && std::string_view(argv[1]) == "--runs" && std::atoi(argv[2]) > 0) {
    kRuns = std::atoi(argv[2]);
  } else if (argc != 1) {
    fmt::print(stderr, "usage: bench_engine [--runs N]\n");
    return 2;
  }
  // Declared outside the block so that the overrides and the bench, with its node processes, are
  // gone before the folder is removed.
  tarvel::testing::TempDir home;
  {
    tarvel::settings::ScopedAppDirOverride app(TARVEL_STAGE_DIR);
    tarvel::settings::ScopedDataDirOverride data(home.path());
    Bench bench;
    bench.run();
    // Called while the directory overrides are still in force and before Bench is destroyed.
    core::stop_config_probe();
  }
  return 0;
}
