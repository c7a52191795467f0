// The desktop's state object as the windowed start builds it, with its engine running the
// core in the real service while the system guard is on: the service serves one connection
// at a time, and the running core's session holds it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "common/json/py_text.h"
#include "common/json/reader.h"
#include "common/sys/service_manager.h"
#include "desktop/api/state/commit.h"
#include "desktop/api/state/desktop_api.h"
#include "desktop/api/door/dispatch.h"
#include "desktop/api/state/event_emitter.h"
#include "desktop/api/jobs/mail_rule_notice.h"
#include "desktop/core/backend.h"
#include "desktop/settings/app_dir.h"
#include "desktop/settings/exception_events.h"
#include "desktop/settings/guard_policy.h"
#include "desktop/settings/settings_store.h"
#include "desktop/shell/desktop_run.h"
#include "tests/helpers/scoped_env.h"
#include "tests/service/service_tree.h"

namespace tarvel::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Drives the desktop's state object inside the test process against a service started in a tree of
// its own. `Machine` lays out the tree, the environment and the registration; the test then saves
// settings, gives the service the matching guard policy, builds the state object and starts the
// core. From there each action goes through `act`, and the policy file the service keeps is
// compared with the policy derived from settings.json. The steps build on each other, so their
// order matters. The last part repeats a save and the mail rule check with the core stopped.
constexpr std::string_view kRulesFailed = "请求服务器规则失败，请稍后重试或联系管理员。";

// Text that does not parse is recorded as a failure but gives null, so the test goes on from
// there.
json::Value parse(std::string_view text) {
  auto v = json::parse_json_text(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

// Keeps the alerts and nothing else; both file dialogs answer as if no file had been chosen. The
// lock lets an alert arrive on another thread while the test reads the list.
struct AlertRecorder final : api::EventEmitter {
  void push_ui_event(std::string_view, const json::Value&) override {}
  std::optional<fs::path> save_file_dialog(const settings::FileDialogRequest&) override { return std::nullopt; }
  std::optional<fs::path> open_file_dialog(const settings::FileDialogRequest&) override { return std::nullopt; }
  void quit_request() override {}
  void restart_request(bool) override {}
  void show_alert(std::string_view text) override {
    std::lock_guard lock(mutex);
    alerts.emplace_back(text);
  }
  // Returns a copy and clears nothing, so sizes are running totals: 1 after the first failure, 2
  // after the second.
  std::vector<std::string> taken() {
    std::lock_guard lock(mutex);
    return alerts;
  }
  std::mutex mutex;
  std::vector<std::string> alerts;
};

// The service installed for this test, admitting this very program as its desktop.
struct Machine {
  // Must stay the first member: the initializers below call `tree.root()`, and members are built
  // in the order they are declared.
  ServiceTree tree;
  std::string desktop = tree.root() + "/desktop";
  std::string data = tree.root() + "/data";
  // Only names the file; the constructor body writes it. Both variables are set before the body
  // runs, and so before any desktop code in this test looks at them.
  ScopedEnv endpoints{"TARVEL_TEST_ENDPOINTS", tree.root() + "/endpoints.json"};
  ScopedEnv home{"TARVEL_HOME", data};

  Machine() {
    fs::create_directories(desktop);
    // The link points at the program's real path. A link to /proc/self/exe itself would lead each
    // process that follows it to its own program, not to this test.
    fs::create_symlink(fs::read_symlink("/proc/self/exe"), desktop + "/Tarvel");
    tree.configure(ownSession(), fmt::format(R"("desktop_install_location": "{}")", desktop));
    // Doubled braces are how fmt writes a single one. The stream is a temporary, so the file is
    // flushed and closed by the end of the statement.
    std::ofstream(tree.root() + "/endpoints.json")
        << fmt::format(R"({{"run_dir": "{}", "service_manager_dir": "{}/scm"}})", tree.runDir(), tree.root());
    fs::create_directories(data);
    settings::set_process_app_dir(TARVEL_STAGE_DIR);
  }
  bool start() {
    if (!tree.start()) return false;
    sys::FileServiceManager scm(tree.root() + "/scm");
    return scm.register_service("TarvelTunService", tree.app() + "/TarvelTunService").has_value();
  }
  // The policy the service holds, as it keeps it on disk.
  json::Value installed_policy() const {
    // With no readable policy the result is a string, which equals no policy object and shows up
    // as such in the failure text.
    auto v = json::parse_json_text(readFile(tree.sessions() + "/guard/policy.json"));
    return v ? *v : json::Value("(no policy)");
  }
  json::Value saved_settings() const { return parse(readFile(data + "/settings.json")); }
  std::string log() const { return readFile(tree.sessions() + "/warnings.log") + readFile(tree.sessions() + "/guard/guard.log"); }
};

std::string dump(const json::Value& v) { return json::py_json_dumps(v, {}); }

// Derives the guard policy from settings. The policy first installed and those expected later all
// come through here, so a comparison shows a difference in the settings behind them, not in how
// they were normalized.
json::Value policy_of(const json::Value& settings) {
  auto policy = settings::normalize_routing(settings, api::catalog_category_ids());
  EXPECT_TRUE(policy);
  return policy ? *policy : json::Value();
}

struct Timed {
  json::Value reply;
  std::chrono::steady_clock::duration took;
};

// Path bindings name programs that exist: the filters are made for their files.
std::string programs;

// Puts the `programs` directory in place of each `@`: with /t/programs, "@/keep" becomes
// "/t/programs/keep". The directory must be set first, since an empty one would give "/keep". An
// `@` meant literally cannot be written in these texts.
std::string at_programs(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '@') {
      out += programs;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

Timed act(api::DesktopApi& api, std::string_view action, std::string_view payload) {
  auto began = std::chrono::steady_clock::now();
  json::Value reply = api::dispatch_action(api, action, parse(at_programs(payload)));
  return {std::move(reply), std::chrono::steady_clock::now() - began};
}

// `at_process` goes through the same `@` replacement as the payloads, while `route` is compared as
// it stands. Settings without a `bindings` array count as having no such binding.
bool has_binding(const json::Value& settings, std::string_view at_process, std::string_view route) {
  const std::string process = at_programs(at_process);
  const json::Value* bindings = settings.get("bindings");
  if (bindings == nullptr || !bindings->is_array()) return false;
  for (const auto& b : bindings->as_array()) {
    if (*b.get("process") == json::Value(std::string(process)) && *b.get("route") == json::Value(std::string(route))) {
      return true;
    }
  }
  return false;
}

TEST(DesktopState, SavesAndTheMailRuleCheckGoOverTheRunningCoresSessionThenOneShot) {
  Machine m;
  ASSERT_TRUE(m.start());
  std::mutex exceptions_mutex;
  std::vector<std::pair<std::string, std::string>> exceptions;
  // The hook holds references to `exceptions` and its mutex, so it has to be taken out before
  // those two go.
  settings::install_exception_hook([&](std::string_view source, std::string_view reason) {
    std::lock_guard lock(exceptions_mutex);
    exceptions.emplace_back(source, reason);
  });
  // Taken out again after the state object (and its engine threads) has gone.
  struct HookRemoval {
    // Locals are destroyed in reverse order: `api`, declared further down, goes first, then this
    // runs, and `exceptions` is still alive for any report made in between.
    ~HookRemoval() { settings::install_exception_hook(nullptr); }
  } hook_removal;
  // Counts only reports with exactly this source and reason; others are collected but do not
  // disturb the totals of 1 and 2 checked below.
  auto mail_events = [&] {
    std::lock_guard lock(exceptions_mutex);
    return std::count(exceptions.begin(), exceptions.end(), std::pair<std::string, std::string>{"check.mail_rules", "rules_unavailable"});
  };

  programs = m.tree.root() + "/programs";
  fs::create_directories(programs);
  // Every program that a payload in this test names after an `@` is in this list; a binding to a
  // new name needs its file made here too.
  for (const char* name : {"keep", "fetch", "mail", "lost", "late"}) {
    std::ofstream(programs + "/" + name) << "#!/bin/sh\n";
    fs::permissions(programs + "/" + name, fs::perms::owner_all);
  }
  const json::Value first = parse(at_programs(R"({"nodes": {"n1": {"type": "socks5", "server": "127.0.0.1", "port": 1081},
      "n2": {"type": "socks5", "server": "127.0.0.1", "port": 1082}},
      "routes": [{"name": "r", "mode": "VPN直连", "port": 17890, "entry": "n1", "exit": "n2"}],
      "bindings": [{"name": "keep", "kind": "path", "process": "@/keep", "route": "r"}],
      "system_guard_enabled": true, "exit_guard_enabled": true})"));
  // Written before the load below, so that the state object starts from the same settings as the
  // policy given to the service.
  ASSERT_TRUE(settings::save_settings(first, false));
  // The service's guard holds the settings' policy before the core starts, as the start's
  // service preparation leaves it.
  auto installed = platform::tun_service_call("guard_set", policy_of(first), nullptr);
  ASSERT_TRUE(installed) << installed.error().message << m.log();
  ASSERT_TRUE(m.installed_policy() == policy_of(first)) << dump(m.installed_policy());

  auto loaded = settings::load_settings_file();
  ASSERT_TRUE(loaded);
  std::shared_ptr<api::DesktopApi> api = shell::build_desktop_api(std::move(*loaded));
  auto alerts = std::make_shared<AlertRecorder>();
  api->set_event_emitter(alerts);
  auto started = api->backend().start(*api->current_settings());
  ASSERT_TRUE(started) << started.error().message << m.log();
  // The saves below depend on this: without a session held by the core they would not test what
  // happens while the connection is taken.
  ASSERT_TRUE(api->backend().service_session());

  // Each save changes the guard policy while the core's session holds the connection.
  struct Step {
    const char* action;
    const char* payload;
    std::function<bool(const json::Value&)> holds;
  };
  // Each step starts from the result of the one before. First `fetch` joins `keep` on route `r`;
  // renaming `r` to `r2` must then move both bindings; deleting `fetch` must leave `keep` on `r2`.
  // Run in another order, the conditions would not hold.
  const Step steps[] = {
      {"save_binding", R"({"process": "@/fetch", "route": "r"})",
       [](const json::Value& s) { return has_binding(s, "@/fetch", "r"); }},
      {"save_route", R"({"original": "r", "name": "r2", "mode": "VPN直连", "port": 17890, "entry": "n1", "exit": "n2"})",
       [](const json::Value& s) { return has_binding(s, "@/keep", "r2") && has_binding(s, "@/fetch", "r2"); }},
      {"delete_binding", R"({"process": "@/fetch"})",
       [](const json::Value& s) { return !has_binding(s, "@/fetch", "r2") && has_binding(s, "@/keep", "r2"); }},
  };
  // Compares three views of one policy: what the service has on disk, what settings.json gives,
  // and what the settings in memory give. It returns the saved settings for further checks. It
  // uses EXPECT because ASSERT can only be used in a function that returns nothing.
  auto check_saved = [&](const std::string& what, const Timed& done) {
    EXPECT_TRUE(json::truthy(done.reply.get("ok"))) << what << ": " << json::py_json_dumps(done.reply, {});
    // A call that tries for a second connection while one is held is refused only after 3 s, so a
    // faster save cannot have waited that out.
    EXPECT_LT(done.took, 3s) << what;
    json::Value saved = m.saved_settings();
    EXPECT_TRUE(m.installed_policy() == policy_of(saved))
        << what << ": the service holds " << dump(m.installed_policy()) << ", settings.json " << dump(policy_of(saved));
    EXPECT_TRUE(policy_of(saved) == policy_of(*api->current_settings())) << what;
    return saved;
  };
  for (const Step& step : steps) {
    Timed done = act(*api, step.action, step.payload);
    json::Value saved = check_saved(step.action, done);
    EXPECT_TRUE(step.holds(saved)) << step.action << ": " << json::py_json_dumps(saved, {});
  }

  // A profile whose policy differs: saved before a binding the current routing gains.
  ASSERT_TRUE(json::truthy(act(*api, "save_profile", R"({"name": "甲"})").reply.get("ok")));
  // The id is read before the second profile is saved, so it stands for the first one, which never
  // gains the `mail` binding.
  const json::Value profile_id = *api->current_settings()->get("active_profile");
  ASSERT_TRUE(json::truthy(act(*api, "save_profile", R"({"name": "乙"})").reply.get("ok")));
  check_saved("save_binding", act(*api, "save_binding", R"({"process": "@/mail", "route": "r2"})"));
  // Shows that the binding was there, so that its absence after the switch means something.
  ASSERT_TRUE(has_binding(m.saved_settings(), "@/mail", "r2"));
  Timed switched = act(*api, "switch_profile", json::py_json_dumps(json::Object{{"id", profile_id}}, {}));
  json::Value after_switch = check_saved("switch_profile", switched);
  EXPECT_FALSE(has_binding(after_switch, "@/mail", "r2"));
  EXPECT_EQ(*after_switch.get("active_profile"), profile_id);
  ASSERT_TRUE(api->backend().service_session()) << "the switch restarts the core in the service";

  // A save that cannot be written: the save's error, and the service back on the old policy.
  const json::Value before = m.installed_policy();
  // settings.json is held by a mount of its own, which the save cannot replace.
  const std::string file = m.data + "/settings.json";
  ASSERT_EQ(run_command({"mount", "--bind", file, file}).exit_code, 0);
  // With `bind` in the remount, only this one mount turns read-only; the rest of the data
  // directory stays writable.
  ASSERT_EQ(run_command({"mount", "-o", "remount,bind,ro", file}).exit_code, 0);
  Timed refused = act(*api, "save_binding", R"({"process": "@/lost", "route": "r2"})");
  json::Value other = *api->current_settings();
  other.as_object().set("monitor_enabled", false);
  // A plain save of a changed copy, made under the same mount, supplies the error text that the
  // refused action must end with. The wording is thus not fixed in the test.
  auto direct = settings::save_settings(other, false);
  // Unmounted before the ASSERTs: a failing one leaves the test at once, and the mount would stay
  // behind.
  run_command({"umount", file});
  ASSERT_FALSE(direct);
  EXPECT_FALSE(json::truthy(refused.reply.get("ok")));
  const json::Value* error = refused.reply.get("error");
  ASSERT_NE(error, nullptr);
  // The restart wrapper names the save's own error after its text.
  EXPECT_TRUE(error->as_string().ends_with("：" + direct.error().app_error().message)) << error->as_string();
  EXPECT_TRUE(m.installed_policy() == before) << dump(m.installed_policy()) << " after " << dump(before);
  EXPECT_FALSE(has_binding(m.saved_settings(), "@/lost", "r2"));

  // The service core's failed rule request, announced once within two rounds of the job.
  auto mail_rounds = [&](std::int64_t& last, int rounds) {
    for (int i = 0; i < rounds; ++i) {
      auto began = std::chrono::steady_clock::now();
      ASSERT_TRUE(api::check_mail_rules(*api, last));
      EXPECT_LT(std::chrono::steady_clock::now() - began, 3s);
    }
  };
  // Both calls write the same name and content, so the file's time is what sets the second failure
  // apart from the first.
  auto fail_rules = [&] {
    fs::create_directories(m.tree.sessions() + "/mail-verdicts");
    std::ofstream(m.tree.sessions() + "/mail-verdicts/rule-request-failed") << "x";
    fs::last_write_time(m.tree.sessions() + "/mail-verdicts/rule-request-failed", fs::file_time_type::clock::now());
  };
  std::int64_t last = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  // `last` is in whole milliseconds; the pause puts the marker clearly after it. If `last` is
  // 1000, the marker's time is 1020 or later.
  std::this_thread::sleep_for(20ms);
  fail_rules();
  mail_rounds(last, 2);
  {
    // The inner block gives the lock back before the next rounds run the state object's code on
    // this same thread.
    std::lock_guard lock(api->status_message_mutex);
    EXPECT_EQ(api->status_message, kRulesFailed);
  }
  EXPECT_EQ(alerts->taken(), std::vector<std::string>{std::string(kRulesFailed)});
  // Two more rounds over the same marker: the alert and the report must both stay at one.
  mail_rounds(last, 2);
  EXPECT_EQ(alerts->taken().size(), 1u);
  EXPECT_EQ(mail_events(), 1);

  // Once the core has stopped, the same calls go one-shot.
  ASSERT_TRUE(api->backend().stop());
  ASSERT_FALSE(api->backend().service_session());
  // The same three-way check and the same 3 s bound, now with no session to go over.
  json::Value after_stop = check_saved("save_binding", act(*api, "save_binding", R"({"process": "@/late", "route": "r2"})"));
  EXPECT_TRUE(has_binding(after_stop, "@/late", "r2"));
  std::this_thread::sleep_for(20ms);
  fail_rules();
  mail_rounds(last, 2);
  // Two in all: the one from before the stop and one for the new marker, although two rounds have
  // seen it.
  EXPECT_EQ(alerts->taken().size(), 2u);
  EXPECT_EQ(mail_events(), 2);
}

}  // namespace
}  // namespace tarvel::testing
