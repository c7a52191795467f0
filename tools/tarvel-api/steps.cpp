// A script of actions on the command line, run against a state object on stand-ins, with
// one JSON line for every step, page event, exception record and stand-in call as it
// happens.
#include "tools/tarvel-api/steps.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "common/json/py_text.h"
#include "common/json/reader.h"
#include "desktop/api/state/build_stamp.h"
#include "desktop/api/state/commit.h"
#include "desktop/api/state/config_calls.h"
#include "desktop/api/state/desktop_api.h"
#include "desktop/api/door/dispatch.h"
#include "desktop/api/jobs/watchdog.h"
#include "desktop/api/state/operation_slot.h"
#include "desktop/api/testing/real_slots.h"
#include "desktop/api/testing/stand_ins.h"
#include "desktop/checks/route_check.h"
#include "desktop/checks/claude_monitor.h"
#include "desktop/checks/route_picker.h"
#include "desktop/core/engine.h"
#include "desktop/settings/app_dir.h"
#include "desktop/settings/exception_events.h"
#include "desktop/settings/settings_store.h"

namespace tarvel::tools {

namespace {

// Goes to standard error along with exit status 2. The step names and commit kinds are spelled out
// again in the argument chain of steps_main, so the two have to change together.
constexpr std::string_view kUsage =
    "usage: tarvel-api steps [--fakes FILE] [--no-window] [--real-engine] [--real-slot NAME]... [--app-dir DIR]\n"
    "                       STEP...\n"
    "  STEP: NAME PAYLOAD | --bg NAME PAYLOAD | --sleep MS | --hold-slot MS | --close-channel |\n"
    "        --scheduled-check | --state | --wait-input | --commit plain|verify|action|start TEXT DOCUMENT\n"
    "  (PAYLOAD and DOCUMENT: JSON text or @PATH)\n";

// An action for dispatch_action. With `background` set the script goes on while the action runs;
// otherwise the next step waits for its reply.
struct Call {
  std::string name;
  json::Value payload;
  bool background = false;
};
// Pauses the script only; background calls carry on meanwhile.
struct Sleep {
  std::uint64_t ms = 0;
};
// Occupies the operation slot for this long, so that the steps after it run against a slot that is
// taken.
struct HoldSlot {
  std::uint64_t ms = 0;
};
// Steps without parameters are empty types, so the variant's alternative alone says what to do.
struct CloseChannel {};
struct ScheduledCheck {};
struct State {};
// Holds the script until a line arrives on standard input: a check acts on what the steps
// so far set up (a running core) before the next one.
struct WaitInput {};
// `kind` is one of plain, verify, action or start, which is checked while the arguments are read.
// `text` is required for each kind on the command line, but plain does not use it.
struct Commit {
  std::string kind;
  std::string text;
  json::Value document;
};
using Step = std::variant<Call, Sleep, HoldSlot, CloseChannel, ScheduledCheck, State, WaitInput, Commit>;

// Lines come from the script's thread, from background calls and from the listener and hook set in
// steps_main. Holding this for a whole line keeps two of them from mixing.
std::mutex output_mutex;

// The text is built before the lock is taken, so other threads wait only for the write. The flush
// makes a line visible at once to a program reading through a pipe, which matters when it decides
// from the output when to answer --wait-input.
void emit(const json::Value& line) {
  std::string text = json::py_json_dumps(line, {});
  text.push_back('\n');
  std::lock_guard lock(output_mutex);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// "@a.json" reads the file a.json, and anything else is parsed as it stands. No JSON text begins
// with @, so the prefix can't be mistaken for content. A file that can't be opened and text that
// doesn't parse both give nullopt.
std::optional<json::Value> read_payload(std::string_view text) {
  std::string bytes(text);
  if (text.starts_with("@")) {
    std::ifstream in(std::string(text.substr(1)), std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream read;
    read << in.rdbuf();
    bytes = read.str();
  }
  auto parsed = json::parse_json_text(bytes);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

// Takes decimal digits only, building the number from the left: "250" goes 2, 25, 250. Empty text,
// a sign, a space or a decimal point gives nullopt, which the caller answers with the usage text.
std::optional<std::uint64_t> read_ms(std::string_view text) {
  std::uint64_t ms = 0;
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    ms = ms * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return ms;
}

// Holds app_state_lock for the whole reading and each part's own mutex only while that part is
// copied. The order is thus app_state_lock first, then one part's mutex at a time; keep the inner
// blocks apart so that no two of those are held together here.
json::Value state_line(api::DesktopApi& api) {
  std::lock_guard state(api.app_state_lock);
  json::Object out;
  {
    std::lock_guard lock(api.status_message_mutex);
    out.push_back("message", api.status_message);
  }
  {
    std::lock_guard lock(api.busy_action_mutex);
    out.push_back("busy", api.busy_action);
  }
  // The two counters are atomics and need no mutex of their own.
  out.push_back("config_revision", json::Value::u64(api.config_revision.load()));
  out.push_back("route_generation", json::Value::u64(api.route_generation.load()));
  {
    std::lock_guard lock(api.route_health_mutex);
    out.push_back("health", api.route_health);
  }
  out.push_back("quitting", api.quitting());
  {
    std::lock_guard lock(api.usage_reports_mutex);
    out.push_back("usage_reports", api.usage_reports);
  }
  {
    std::lock_guard lock(api.pending_updates_mutex);
    json::Array ids;
    // Only the keys of the pending updates are listed, not the entries themselves.
    for (const auto& entry : api.pending_subscription_updates) ids.emplace_back(entry.key);
    out.push_back("pending_subscription_updates", std::move(ids));
  }
  {
    std::lock_guard lock(api.node_tests->mutex);
    out.push_back("node_tests", json::Object{{"revision", json::Value::u64(api.node_tests->revision)},
                                             {"cancel", api.node_tests->cancel.load()},
                                             {"document", api.node_tests->document}});
  }
  {
    std::lock_guard lock(api.exit_stability->mutex);
    out.push_back("exit_stability", json::Object{{"revision", json::Value::u64(api.exit_stability->revision)},
                                                 {"stop", api.exit_stability->stop},
                                                 {"document", api.exit_stability->document}});
  }
  {
    std::lock_guard lock(api.startup_update_mutex);
    // An empty optional is written as null, here and for the parts below, so the member is present
    // in each state line.
    out.push_back("startup_update", api.startup_update ? *api.startup_update : json::Value());
  }
  {
    std::lock_guard lock(api.last_guard_status_mutex);
    out.push_back("system_guard", api.last_guard_status ? *api.last_guard_status : json::Value());
  }
  out.push_back("ui_preferences", api.copy_ui_preferences());
  {
    std::lock_guard lock(api.network_trace_cache_mutex);
    out.push_back("proxy_live", api.network_trace_cache ? *api.network_trace_cache : json::Value());
  }
  {
    std::lock_guard lock(api.proxy_config_mutex);
    out.push_back("proxy_config", api.proxy_config ? *api.proxy_config : json::Value());
  }
  {
    std::lock_guard lock(api.route_probe_results_mutex);
    out.push_back("route_probe_results", api.route_probe_results);
  }
  {
    std::lock_guard lock(api.chrome.follow_mutex);
    out.push_back("chrome_follow_state", api.chrome.follow ? api.chrome.follow->result : json::Value());
  }
  // Asked once and kept, so that the test for a request and its use below see the same answer.
  auto request = api.backend().last_start_request();
  out.push_back("engine", json::Object{{"core_running", api.backend().core_running()},
                                       {"last_start_request", request ? *request : json::Value()}});
  // Wrapped under "state" so that the caller can add the time taken beside it.
  return json::Object{{"state", std::move(out)}};
}

}  // namespace

// All arguments are read before any step runs, so a mistake in the last one stops the run with
// status 2 before anything has happened. Settings that can't be loaded give status 1. After that
// the result is 0 even if steps answer with failures, which show only in the printed replies.
int steps_main(std::span<const std::string_view> args) {
  std::optional<std::filesystem::path> fakes;
  std::optional<std::filesystem::path> app_dir;
  bool window = true;
  bool real_engine = false;
  std::set<std::string, std::less<>> real_slots;
  std::vector<Step> steps;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // Takes the following argument and moves `i` on to it, so the loop's own increment then steps
    // past it. At the end of the list it gives nullopt and leaves `i` alone.
    auto next = [&]() -> std::optional<std::string_view> {
      if (i + 1 >= args.size()) return std::nullopt;
      return args[++i];
    };
    if (arg == "--fakes") {
      auto file = next();
      // The comma operator prints the usage text and then makes 2 the returned value.
      if (!file) return std::cerr << kUsage, 2;
      fakes = std::filesystem::path(*file);
    } else if (arg == "--no-window") {
      window = false;
    } else if (arg == "--real-engine") {
      real_engine = true;
    } else if (arg == "--real-slot") {
      auto name = next();
      // An unknown slot name is refused here, before the set reaches the state object's options.
      // Naming a slot twice has no further effect.
      if (!name || !api::is_real_slot_name(*name)) return std::cerr << kUsage, 2;
      real_slots.emplace(*name);
    } else if (arg == "--app-dir") {
      auto folder = next();
      if (!folder) return std::cerr << kUsage, 2;
      // Options are collected for the whole run, so one that stands after a step still applies to
      // that step.
      app_dir = std::filesystem::path(*folder);
    } else if (arg == "--sleep" || arg == "--hold-slot") {
      auto value = next();
      // A missing value and a malformed number both end up as nullopt and share the usage exit.
      auto ms = value ? read_ms(*value) : std::nullopt;
      if (!ms) return std::cerr << kUsage, 2;
      if (arg == "--sleep") {
        steps.emplace_back(Sleep{*ms});
      } else {
        steps.emplace_back(HoldSlot{*ms});
      }
    } else if (arg == "--close-channel") {
      steps.emplace_back(CloseChannel{});
    } else if (arg == "--scheduled-check") {
      steps.emplace_back(ScheduledCheck{});
    } else if (arg == "--state") {
      steps.emplace_back(State{});
    } else if (arg == "--wait-input") {
      steps.emplace_back(WaitInput{});
    } else if (arg == "--commit") {
      // Three separate statements, because next() has a side effect and the order must be kind,
      // text, document.
      auto kind = next();
      auto text = next();
      auto document = next();
      if (!kind || !text || !document ||
          (*kind != "plain" && *kind != "verify" && *kind != "action" && *kind != "start")) {
        return std::cerr << kUsage, 2;
      }
      auto parsed = read_payload(*document);
      if (!parsed) {
        std::cerr << "tarvel-api: bad document " << *document << "\n";
        return 2;
      }
      // The kind has been checked by now, which the runner relies on: it treats whatever is
      // neither plain nor verify as action or start.
      steps.emplace_back(Commit{std::string(*kind), std::string(*text), std::move(*parsed)});
    } else {
      // Whatever was not recognised above is an action name followed by its payload. For `--bg
      // refresh {}` the name comes from next(), for `refresh {}` it is `arg` itself.
      bool background = arg == "--bg";
      std::optional<std::string_view> name = background ? next() : std::optional<std::string_view>(arg);
      auto payload_text = next();
      // Refusing names that start with -- keeps a misspelt option, such as `--slep 5`, from being
      // dispatched as an action.
      if (!name || !payload_text || name->starts_with("--")) return std::cerr << kUsage, 2;
      auto payload = read_payload(*payload_text);
      if (!payload) {
        std::cerr << "tarvel-api: bad payload " << *payload_text << "\n";
        return 2;
      }
      steps.emplace_back(Call{std::string(*name), std::move(*payload), background});
    }
  }

  // Runs before the folder override below is in place, so --app-dir has no influence on this load.
  auto loaded = settings::load_settings_file();
  if (!loaded) {
    std::cerr << "tarvel-api: " << loaded.error().text() << "\n";
    return 1;
  }
  auto stand_ins = std::make_shared<api::StandIns>(fakes, std::nullopt);
  // Set before the state object is built, so that calls made during its construction are reported
  // as well. Status messages are left out here; a --state step shows the current one.
  stand_ins->set_listener([](std::string_view op, const json::Array& call_args) {
    if (op == "set_status_message") return;
    if (op == "page_event") {
      // A page event arrives as a list of name and detail; whichever is missing is written as
      // null.
      emit(json::Object{{"event", call_args.size() > 0 ? call_args[0] : json::Value()},
                        {"detail", call_args.size() > 1 ? call_args[1] : json::Value()}});
      return;
    }
    // For file dialogs the first argument is printed as a line of its own, without the "fake"
    // wrapper.
    if ((op == "open_file_dialog" || op == "save_file_dialog") && !call_args.empty()) {
      emit(call_args[0]);
      return;
    }
    emit(json::Object{{"fake", std::string(op)}, {"args", call_args}});
  });
  settings::install_exception_hook([](std::string_view source, std::string_view reason) {
    emit(json::Object{{"record", json::Array{std::string(source), std::string(reason)}}});
  });
  api::StandInOptions options;
  options.real_commit = true;
  // The set is moved away and empty from here on.
  options.real_slots = std::move(real_slots);
  checks::install_route_listener_checks();
  // The engine finds the probe, the core and the rule sets below the application folder,
  // which is overridden per thread: here, and on every thread a step runs on.
  std::optional<std::filesystem::path> engine_root;
  // Declared outside the branches below so that the main thread's override lasts until the
  // function returns, not just to the end of a branch.
  std::optional<settings::ScopedAppDirOverride> main_root;
  if (real_engine) {
    // The engine, and the configuration requests through its client to the probe below
    // app_dir (by default the staged root above this tool's folder).
    std::filesystem::path root = app_dir ? *app_dir : [] {
      // Going up twice leaves the folder that holds the tool: /opt/x/bin/tool gives /opt/x. If the
      // path of the executable is unknown, the current directory is used.
      auto self = api::running_executable();
      return self ? self->parent_path().parent_path() : std::filesystem::path(".");
    }();
    engine_root = root;
    main_root.emplace(root);
    auto probe = root / "bin" / "tarvel-probe-linux-amd64";
    // Static, so it lives until the program exits, longer than the state object built below. The
    // path is captured by value because `probe` ends with this block.
    static core::ConfigClient client([probe] { return probe; });
    options.config_calls = std::make_shared<api::EngineConfigCalls>(client);
    auto engine = std::make_shared<core::CoreEngine>();
    // The loops go in before the move below, after which `engine` is empty.
    engine->route_runtime().install_loops(checks::route_picker_loops());
    engine->route_runtime().install_loops(checks::claude_monitor_loops());
    options.backend = std::move(engine);
  } else if (app_dir) {
    // The shipped assets below the given folder.
    engine_root = *app_dir;
    main_root.emplace(*app_dir);
  }
  auto api = api::desktop_api_on_stand_ins(std::move(*loaded), stand_ins, std::move(options));
  // Adds a recording shell only if the state object came without an emitter. With --no-window
  // nothing is added, so the steps run as the builder left it.
  if (window && !api->event_emitter()) api->set_event_emitter(std::make_shared<api::RecordingShell>(stand_ins));

  // Holds the threads of --bg calls and held slots. A jthread joins when it is destroyed, so
  // emptying this vector waits for them.
  std::vector<std::jthread> background;
  int counter = 0;
  std::mutex counter_mutex;
  // Runs on the thread that starts it, possibly several at a time, so it sets the folder override
  // for its own thread and takes its number under the mutex. Numbers are given at the start and
  // lines are printed at the end: a slow background call may be step 1 and still print after step
  // 2.
  auto run_call = [&](const Call& call) {
    std::optional<settings::ScopedAppDirOverride> root;
    if (engine_root) root.emplace(*engine_root);
    int number;
    {
      std::lock_guard lock(counter_mutex);
      number = ++counter;
    }
    auto begun = std::chrono::steady_clock::now();
    // Only the dispatch lies between the two clock readings; printing the line is not counted.
    json::Value reply = api::dispatch_action(*api, call.name, call.payload);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begun).count();
    emit(json::Object{{"step", number}, {"action", call.name}, {"ms", json::Value(ms)}, {"reply", std::move(reply)}});
  };

  for (const Step& step : steps) {
    if (const auto* call = std::get_if<Call>(&step)) {
      if (call->background) {
        // `call` is captured by value, as the pointer itself ends with this pass of the loop. What
        // it points to lives in `steps`, which must not be changed while threads are running.
        background.emplace_back([&run_call, call] { run_call(*call); });
      } else {
        // A foreground call gets a thread of its own too, joined at once, so no per-thread state
        // carries over from one action to the next.
        std::jthread([&run_call, call] { run_call(*call); }).join();
      }
    } else if (const auto* sleep = std::get_if<Sleep>(&step)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(sleep->ms));
    } else if (const auto* hold = std::get_if<HoldSlot>(&step)) {
      // Like the shell's refresh: the slot without a running name.
      while (!api::take_slot_within(api->operation_slot, 0, 100'000'000)) {
      }
      // The slot is already taken when this thread starts, so the next step is certain to begin
      // after that. The thread only waits and releases, and its copy of `api` keeps the state
      // object alive until then.
      background.emplace_back([api, ms = hold->ms] {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        api::release_operation_slot(api->operation_slot);
      });
    } else if (std::holds_alternative<CloseChannel>(step)) {
      api->take_scheduler_stop();
    } else if (const auto* commit = std::get_if<Commit>(&step)) {
      // Background calls draw from the same counter, hence the lock here as well.
      int number;
      {
        std::lock_guard lock(counter_mutex);
        number = ++counter;
      }
      auto begun = std::chrono::steady_clock::now();
      json::Value reply;
      // Commits go through the same begin and end pair whatever their kind. If the operation can't
      // begin, nothing is committed and the reason becomes the reply.
      auto guard = api->dispatch().begin_operation("commit");
      if (!guard) {
        reply = api::failure_reply(guard.error().message);
      } else {
        // Gathers the outcome of the three ways to commit into one type, so that ending the
        // operation and building the reply are written once.
        std::expected<json::Value, settings::AppError> result;
        if (commit->kind == "plain") {
          auto done = api->dispatch().commit_settings(commit->document, false, true);
          // A plain commit has no value to show, so success is turned into null to fit the shared
          // type.
          result = done ? std::expected<json::Value, settings::AppError>(json::Value())
                        : std::unexpected(done.error());
        } else if (commit->kind == "verify") {
          result = api::verify_and_commit(*api, commit->document, commit->text);
        } else {
          // Reached for action and start, which differ only in the last argument: true for start.
          result = api->dispatch().commit_from_action(commit->document, commit->text, commit->kind == "start");
        }
        // Runs after success and failure alike. An early return added above would skip it and
        // leave the operation begun.
        api->dispatch().end_operation(std::move(*guard));
        reply = result ? api::ok_reply(std::move(*result)) : api::failure_reply(result.error().message);
      }
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begun).count();
      // The same shape as the line of an action, with "--commit plain", for example, as the
      // action's name.
      emit(json::Object{{"step", number}, {"action", "--commit " + commit->kind}, {"ms", json::Value(ms)},
                        {"reply", std::move(reply)}});
    } else if (std::holds_alternative<ScheduledCheck>(step)) {
      // Joined at once, so the script waits for the check. It prints no step line of its own; only
      // what the check triggers in the listener or the hook appears.
      std::jthread([api, &engine_root] {
        std::optional<settings::ScopedAppDirOverride> root;
        if (engine_root) root.emplace(*engine_root);
        api::run_scheduled_check(api);
      }).join();
    } else if (std::holds_alternative<WaitInput>(step)) {
      // The content of the line is ignored, and the end of input lets the script go on too.
      std::string line;
      std::getline(std::cin, line);
    } else {
      // How long the state lock kept the reading waiting.
      auto begun = std::chrono::steady_clock::now();
      json::Value line = state_line(*api);
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begun).count();
      // Added last, since the time is known only after the reading: {"state": {...}, "ms": 3}.
      line.as_object().push_back("ms", json::Value(ms));
      emit(line);
    }
  }
  // Waits for the remaining threads. This has to be explicit: the counter, its mutex and run_call
  // are declared after the vector, so on return they would be destroyed before it while threads
  // might still use them.
  background.clear();
  return 0;
}

}  // namespace tarvel::tools
