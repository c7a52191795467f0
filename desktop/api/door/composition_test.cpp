#include "desktop/api/state/desktop_api.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "common/crypto/test_support.h"
#include "common/json/py_text.h"
#include "common/json/reader.h"
#include "common/sys/app_clock.h"
#include "desktop/api/testing/stand_ins.h"
#include "desktop/api/snapshot/ui_preferences.h"
#include "desktop/settings/app_dir.h"
#include "desktop/settings/data_dir.h"
#include "desktop/settings/test_support.h"
#include "tests/helpers/unreadable_files.h"

namespace tarvel::api {
namespace {

using settings::test::dump;
using settings::test::parse;

using crypto::testing::TempDir;

// Binary mode keeps the bytes as given, which the cases with byte order marks and with an invalid
// UTF-8 byte depend on.
void write_bytes(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

// The document's stored preferences come first and the file's valid members go over them: a stored
// width of 200 survives a file width of 400, which is not accepted, while the file's theme "pink"
// replaces "dark".
TEST(UiPreferences, StoredThenMatchingFile) {
  struct Case {
    const char* stored;  // the document's ui_preferences, or "" for none
    const char* file;    // the file's bytes, or nullptr for none
    const char* expected;
  };
  // The file counts only when its configuration_id agrees with the stored one. Both "a", or
  // neither having one, lets it in; "a" against "b", or an id on one side only, leaves the stored
  // values alone. The id itself is not part of the result.
  const Case cases[] = {
      {"", nullptr, R"({"theme": "system", "sidebar_width": null})"},
      {R"({"theme": "dark", "sidebar_width": 200})", "\xEF\xBB\xBF\xEF\xBB\xBF{\"theme\": \"pink\", \"sidebar_width\": 400}",
       R"({"theme": "pink", "sidebar_width": 200})"},
      // A fraction, a foreign theme and unknown members are skipped; new valid keys go last.
      {R"({"theme": "dark"})", R"({"sidebar_width": 200.5, "theme": "blue", "x": 1, "first_run_guide_dismissed": true})",
       R"({"theme": "dark", "sidebar_width": null, "first_run_guide_dismissed": true})"},
      {R"({"theme": "dark", "configuration_id": "a"})", R"({"theme": "light", "configuration_id": "b"})",
       R"({"theme": "dark", "sidebar_width": null})"},
      {R"({"theme": "dark", "configuration_id": "a"})", R"({"theme": "light"})",
       R"({"theme": "dark", "sidebar_width": null})"},
      {R"({"theme": "dark"})", R"({"theme": "light", "configuration_id": "a"})",
       R"({"theme": "dark", "sidebar_width": null})"},
      {R"({"configuration_id": "a"})", R"({"theme": "claude", "sidebar_width": 320, "configuration_id": "a"})",
       R"({"theme": "claude", "sidebar_width": 320})"},
      {R"({"theme": "dark"})", "{not json", R"({"theme": "dark", "sidebar_width": null})"},
      {R"({"theme": "dark"})", "{\"theme\": \"light\xff\"}", R"({"theme": "dark", "sidebar_width": null})"},
      {R"("not an object")", R"({"theme": "light"})", R"({"theme": "light", "sidebar_width": null})"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    json::Value settings = json::Object{};
    // An empty string leaves the member out altogether, so that row tests a document without
    // preferences and not one with an empty value.
    if (*c.stored != '\0') settings.as_object().set("ui_preferences", parse(c.stored));
    if (c.file != nullptr) write_bytes(dir.path() / "ui-preferences.json", c.file);
    json::Value merged = load_ui_preferences(settings, dir.path() / "ui-preferences.json");
    // The dumps are compared as text, so the order of the members counts too: theme, then
    // sidebar_width, then the newly added keys.
    EXPECT_EQ(dump(merged), c.expected) << c.stored << " + " << (c.file ? c.file : "(no file)");
  }
}

struct Built {
  TempDir dir;
  std::optional<settings::ScopedDataDirOverride> data;
  std::shared_ptr<StandIns> stand_ins;
  std::shared_ptr<DesktopApi> api;

  explicit Built(std::string_view script = "{}", std::string_view settings = R"({"nodes": {}, "routes": []})") {
    // The override has to stand before the state is built, because building it already reads
    // ui-preferences.json from the data directory.
    data.emplace(dir.path());
    stand_ins = std::make_shared<StandIns>(parse(script));
    api = desktop_api_on_stand_ins(parse(settings), stand_ins);
  }
};

// The state object starts from the stored preferences alone when the file cannot be read,
// and its start never waits on what stands at the file's name.
TEST(UiPreferences, AFileThatCannotBeReadCountsAsNone) {
  for (tarvel::testing::Unreadable kind : tarvel::testing::kUnreadableKinds) {
    SCOPED_TRACE(tarvel::testing::unreadable_name(kind));
    TempDir dir;
    settings::ScopedDataDirOverride data(dir.path());
    const std::string file = (dir.path() / "ui-preferences.json").string();
    // The file would say "light" if it could be read, so the "dark" expected below can come only
    // from the stored preferences.
    tarvel::testing::make_unreadable(file, kind, kUiPreferencesFileLimit, R"({"theme": "light"})");
    auto api = tarvel::testing::answered_at_once(
        [] {
          return desktop_api_on_stand_ins(parse(R"({"nodes": {}, "routes": [], "ui_preferences": {"theme": "dark"}})"),
                                          std::make_shared<StandIns>(parse("{}")));
        },
        file);
    EXPECT_EQ(dump(json::Value(api->copy_ui_preferences())), R"({"theme": "dark", "sidebar_width": null})");
  }
}

TEST(DesktopApi, StartsEmpty) {
  Built built;
  DesktopApi& api = *built.api;
  EXPECT_EQ(api.config_revision.load(), 0u);
  EXPECT_EQ(api.route_generation.load(), 0u);
  EXPECT_EQ(api.last_health_check.load(), sys::kNever);
  EXPECT_FALSE(api.health_check_running.load());
  EXPECT_FALSE(api.quitting());
  // Pins the size of the lane table, so an entry added to it or dropped from it has to be changed
  // here as well.
  EXPECT_EQ(api.lanes.size(), 28u);
  EXPECT_EQ(api.lanes.at("all_checks"), "exit_checks");
  EXPECT_EQ(api.lanes.at("chrome_shortcut_bind"), "dialog");
  EXPECT_EQ(dump(api.exit_stability->document), R"({"source": null, "active": false, "results": {}})");
  EXPECT_EQ(api.exit_stability->pause_seconds, 15.0);
  EXPECT_EQ(api.exit_stability->round_count, 3u);
  ASSERT_TRUE(api.executable_stamp.has_value());
  EXPECT_EQ(api.executable_stamp->stamp.size(), 64u);
  EXPECT_EQ(api.self().get(), &api);
}

TEST(DesktopApi, ResetRouteHealthNotifiesUntilQuitting) {
  Built built(R"({"seed": {"shell": true}})");
  DesktopApi& api = *built.api;
  {
    std::lock_guard lock(api.route_health_mutex);
    api.route_health.set("a", json::Object{{"connection", "ok"}});
  }
  api.reset_route_health();
  EXPECT_EQ(api.route_generation.load(), 1u);
  EXPECT_TRUE(api.route_health.empty());
  // Receiving takes the wake away. Without this the check after the second reset would find the
  // first reset's wake and fail.
  EXPECT_TRUE(api.change_events().change_wake()->try_receive());
  EXPECT_EQ(dump(built.stand_ins->take_calls()), R"([{"op": "page_event", "args": ["tarvel-changed", null]}])");

  // Once the quit path took the scheduler's wake, nothing more is announced.
  EXPECT_NE(api.take_scheduler_stop(), nullptr);
  // Quitting silences the announcement only: the second reset still raises the generation, from 1
  // to 2.
  EXPECT_TRUE(api.quitting());
  api.reset_route_health();
  EXPECT_EQ(api.route_generation.load(), 2u);
  EXPECT_FALSE(api.change_events().change_wake()->try_receive());
  EXPECT_EQ(dump(built.stand_ins->take_calls()), "[]");
}

// A latency test announces itself once, at its end: the page follows the results through
// the node-test revision it polls, not through one change event per result.
TEST(DesktopApi, ALatencyTestAnnouncesItsEndOnce) {
  Built built;
  StandInOptions options;
  options.real_handlers = {"start_node_tests"};
  built.stand_ins = std::make_shared<StandIns>(parse(R"({"seed": {"shell": true}})"));
  built.api = desktop_api_on_stand_ins(parse(R"({"nodes": {"A": {"type": "socks5", "server": "127.0.0.1", "port": 1},
                                                          "B": {"type": "socks5", "server": "127.0.0.1", "port": 2}},
                                                "routes": []})"),
                                       built.stand_ins, std::move(options));
  DesktopApi& api = *built.api;
  // The probe stand-in answers the job's init, then reports both aliases and ends the test.
  std::filesystem::create_directories(built.dir.path() / "app" / "bin");
  std::filesystem::path probe = built.dir.path() / "app" / "bin" / "tarvel-probe-linux-amd64";
  // The script cuts the job id out of the init line and repeats it in its replies. It answers
  // "ready", reads one more line, sends one result each for node-0 and node-1, then "done". The
  // closing loop keeps it running until its input is closed.
  std::ofstream(probe) << R"sh(#!/bin/sh
read l; id=$(printf '%s' "$l" | sed 's/^{"op": *"init", *"id": *"\([0-9a-f]*\)".*/\1/')
echo "{\"kind\":\"ready\",\"id\":\"$id\"}"
read l
for n in node-0 node-1; do echo "{\"kind\":\"result\",\"id\":\"$id\",\"name\":\"$n\",\"connection\":\"failed\"}"; done
echo "{\"kind\":\"done\",\"id\":\"$id\"}"
while read l; do :; done
)sh";
  // A file written through a stream is not executable, and the probe has to be started as a
  // program.
  std::filesystem::permissions(probe, std::filesystem::perms::owner_all);
  std::filesystem::path app = settings::app_dir();
  // Both the process-wide directory and the scoped override point at the temporary app directory
  // before the test starts, so the script above is the probe that is found. The earlier
  // process-wide value is put back further down.
  settings::set_process_app_dir(built.dir.path() / "app");
  settings::ScopedAppDirOverride here(built.dir.path() / "app");

  auto started = api.action_handlers().start_node_tests(api, *api.current_settings()->get("nodes"),
                                                        parse(R"(["A", "B"])"));
  ASSERT_TRUE(started) << started.error().message;
  (void)built.stand_ins->take_calls();
  // The job changes the document from another thread, so even this short look at it takes the
  // mutex.
  auto active = [&] {
    std::lock_guard lock(api.node_tests->mutex);
    return api.node_tests->document.get("active")->as_bool();
  };
  // Waits at most about ten seconds (1000 times 10 ms), so a job that never ends fails the test
  // and does not hang it.
  for (int i = 0; i < 1000 && active(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_FALSE(active());
  // The end's announcement follows the final write.
  json::Array calls;
  auto take = [&] {
    for (json::Value& call : built.stand_ins->take_calls()) calls.push_back(std::move(call));
  };
  for (int i = 0; i < 500 && calls.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    take();
  }
  // A second announcement would arrive about now. The extra wait gives it time to land in the
  // list, where it would break the comparison with exactly one event.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  take();
  settings::set_process_app_dir(app);
  {
    std::lock_guard lock(api.node_tests->mutex);
    EXPECT_EQ(api.node_tests->document.get("done")->as_u64(), 2u) << dump(api.node_tests->document);
  }
  EXPECT_EQ(dump(json::Value(std::move(calls))), R"([{"op": "page_event", "args": ["tarvel-changed", null]}])");
  checks::stop_latency_worker(*api.latency_worker);
}

// A commit puts a new document in place and leaves the old one untouched, so code holding an
// earlier handle goes on reading one consistent version.
TEST(DesktopApi, SettingsHandlesStayAsTaken) {
  Built built;
  auto before = built.api->current_settings();
  // The commit asks for a route health reset, which is why route_generation reaches 1 together
  // with config_revision.
  ASSERT_TRUE(built.api->commit_settings(parse(R"({"nodes": {}, "routes": [], "x": 1})"), true, false));
  EXPECT_EQ(dump(*before), R"({"nodes": {}, "routes": []})");
  EXPECT_EQ(dump(*built.api->settings()), R"({"nodes": {}, "routes": [], "x": 1})");
  EXPECT_EQ(built.api->config_revision.load(), 1u);
  EXPECT_EQ(built.api->route_generation.load(), 1u);
  EXPECT_TRUE(std::filesystem::exists(built.dir.path() / "settings.json"));
}

TEST(DesktopApi, ConcurrentReadersAndCommits) {
  Built built;
  std::atomic<bool> done{false};
  // The reader keeps taking handles while the main thread commits, so a handle that was not a
  // whole document in between would show up here.
  std::jthread reader([&] {
    while (!done.load()) {
      auto handle = built.api->current_settings();
      EXPECT_TRUE(handle->is_object());
    }
  });
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(built.api->commit_settings(parse(R"({"nodes": {}, "routes": [], "n": )" + std::to_string(i) + "}"),
                                           false, false));
  }
  // The reader's loop ends only on this flag, and its thread is joined when the test's scope
  // closes.
  done.store(true);
  // Twenty commits give revision 20: a commit raises it by one even when it asks for no route
  // health reset.
  EXPECT_EQ(built.api->config_revision.load(), 20u);
}

}  // namespace
}  // namespace tarvel::api
