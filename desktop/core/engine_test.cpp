/*
 * Exercises a CoreEngine against a temporary data folder, a settings store that counts its calls
 * and a service link that does nothing, with real sleep and sh processes recorded as the core. The
 * tests put one kind of core after another into the engine's process slot and compare what the
 * liveness queries answer, then check the session, endpoint, start request and run folder on the
 * same object. A process moves into the engine when it is recorded and back to the test when it is
 * taken, and whoever holds it at the end has to end it.
 */
#include "desktop/core/engine.h"

#include <gtest/gtest.h>

#include <atomic>

#include <filesystem>

#include "common/json/reader.h"
#include "desktop/settings/data_dir.h"
#include "tests/helpers/child_process.h"

namespace tarvel::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Answers each read with four null proxy values and counts both calls, so a test can show that an
// operation left the store alone.
struct MemoryStore : platform::InternetSettingsStore {
  int reads = 0, writes = 0;
  std::expected<json::Value, AppError> read() override {
    ++reads;
    return *json::parse_json_text(R"({"ProxyEnable": null, "ProxyServer": null, "ProxyOverride": null, "AutoConfigURL": null})");
  }
  std::expected<void, AppError> write(const json::Value&) override {
    ++writes;
    return {};
  }
};

struct NoLink : platform::TunServiceLink {
  std::expected<json::Value, AppError> request(platform::TunServiceSession&, std::string_view,
                                               const json::Object&) override {
    return json::Value();
  }
  std::expected<void, AppError> read_log(platform::TunServiceSession&) override { return {}; }
  void follow_log(std::shared_ptr<platform::TunServiceSession>) override {}
};

class EngineTest : public ::testing::Test {
 protected:
  // Members are built in this order and destroyed in reverse: the folder exists before the
  // override points at it, and the engine is gone before either of them.
  testing::TempDir home_;
  settings::ScopedDataDirOverride data_{home_.path()};
  std::shared_ptr<MemoryStore> store_ = std::make_shared<MemoryStore>();
  CoreEngine engine_{store_};

  // The first entry is the program and the rest its arguments, so the list must not be empty. The
  // process is moved out of the result because the caller becomes its owner.
  sys::Process spawn(std::vector<std::string> argv) {
    sys::Command command;
    command.program = argv[0];
    command.args.assign(argv.begin() + 1, argv.end());
    return std::move(*sys::spawn(command, {}));
  }
  // Holds the four liveness answers as one value, so a test compares them together. The defaulted
  // equality covers the optionals too: an absent exit code differs from a code of 0.
  struct Reading {
    bool running, exited;
    std::optional<std::int32_t> code;
    std::optional<std::uint32_t> pid;
    friend bool operator==(const Reading&, const Reading&) = default;
  };
  // Makes four separate calls, not one snapshot, which is why tests that wait for an exit repeat
  // it until all four answers fit.
  Reading read() {
    return {engine_.core_running(), engine_.core_exited(), engine_.core_exit_code(), engine_.core_pid()};
  }
};

// The stop takes the child out and leaves its pid stopping in one step: a reader polling
// meanwhile sees the core running throughout, and a slot without a child is left alone.
TEST_F(EngineTest, TheStopTakesTheChildAndLeavesItStoppingAtOnce) {
  EXPECT_FALSE(engine_.take_child_for_stop());
  sys::Process sleeper = spawn({"sleep", "30"});
  // The id is read before the move, since the process object belongs to the engine afterwards.
  std::uint32_t pid = sleeper.id();
  engine_.record_process(ChildCore{std::move(sleeper)});
  std::atomic<bool> done{false};
  std::atomic<int> gaps{0};
  std::thread reader([&] {
    while (!done.load()) {
      if (!engine_.core_running()) ++gaps;
    }
  });
  // The pauses give the reader 20 ms of polling on each side of the take, so its checks surround
  // the moment the child leaves the slot.
  std::this_thread::sleep_for(20ms);
  std::optional<ChildCore> child = engine_.take_child_for_stop();
  std::this_thread::sleep_for(20ms);
  done = true;
  // Joined before any assertion that can return early: destroying a std::thread that is still
  // joinable ends the whole test program.
  reader.join();
  ASSERT_TRUE(child);
  EXPECT_EQ(gaps.load(), 0);
  EXPECT_EQ(engine_.core_pid(), pid);
  EXPECT_TRUE(engine_.core_running());
  EXPECT_FALSE(engine_.take_child_for_stop());  // stopping is no child
  EXPECT_EQ(engine_.core_pid(), pid);
  // The take made the test the owner of the child, so the test kills and reaps it; the engine
  // holds the bare pid until the slot is cleared.
  ASSERT_TRUE(child->process.kill());
  (void)child->process.wait();
  engine_.record_process(std::nullopt);
}

TEST_F(EngineTest, LivenessOfEachKindOfRecordedCore) {
  // The extra parentheses keep the macro from splitting the braced list at its commas.
  EXPECT_EQ(read(), (Reading{false, false, std::nullopt, std::nullopt}));

  sys::Process sleeper = spawn({"sleep", "30"});
  std::uint32_t pid = sleeper.id();
  engine_.record_process(ChildCore{std::move(sleeper)});
  engine_.set_core_started(true);
  EXPECT_EQ(read(), (Reading{true, false, std::nullopt, pid}));

  // Stopping: the id alone, counted as running.
  auto child = engine_.take_process();
  engine_.record_process(StoppingCore{pid});
  EXPECT_EQ(read(), (Reading{true, false, std::nullopt, pid}));
  // The child is killed while the test holds it and then handed back, so the engine has to find
  // out about the exit by itself.
  ASSERT_TRUE(std::get<ChildCore>(*child).process.kill());
  engine_.record_process(std::move(child));
  // A killed child reports 128 + 9; ended counts only while a start stands.
  Reading ended{false, true, 137, pid};
  // The exit takes a moment to show, so this polls up to 100 times at 20 ms, about 2 s. The check
  // after it prints the last reading if none matched.
  for (int i = 0; i < 100 && read() != ended; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(read(), ended);
  engine_.set_core_started(false);
  EXPECT_EQ(read(), (Reading{false, false, 137, pid}));

  sys::Process three = spawn({"sh", "-c", "exit 3"});
  std::uint32_t three_pid = three.id();
  engine_.record_process(ChildCore{std::move(three)});
  // The flag was lowered just above; without raising it again the code 3 could be read but exited
  // would stay false.
  engine_.set_core_started(true);
  Reading exit3{false, true, 3, three_pid};
  for (int i = 0; i < 100 && read() != exit3; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(read(), exit3);

  // A service-run core: alive until its session says otherwise, then exit code 1.
  ServiceCoreSession::Parts parts;
  parts.connection = std::make_shared<platform::TunServiceSession>();
  parts.link = std::make_shared<NoLink>();
  parts.pid = 777;
  // Gives a value for whatever pid is asked, so the change seen below can only come from the
  // connection's closed flag.
  parts.query_alive = [](std::uint32_t) { return std::optional<std::uint64_t>{5}; };
  // The parts are moved into the session next, so a second owner of the connection is kept here to
  // close it later.
  auto connection = parts.connection;
  auto session = std::make_shared<ServiceCoreSession>(std::move(parts));
  engine_.record_process(session);
  EXPECT_EQ(read(), (Reading{true, false, std::nullopt, 777}));
  connection->closed = true;
  EXPECT_EQ(read(), (Reading{false, true, 1, 777}));
  engine_.record_process(std::nullopt);
  EXPECT_EQ(read(), (Reading{false, false, std::nullopt, std::nullopt}));
}

TEST_F(EngineTest, ServiceSessionEndpointAndRequestQueries) {
  EXPECT_FALSE(engine_.controller_endpoint());
  EXPECT_EQ(engine_.service_session(), nullptr);
  ServiceCoreSession::Parts parts;
  parts.connection = std::make_shared<platform::TunServiceSession>();
  parts.link = std::make_shared<NoLink>();
  auto session = std::make_shared<ServiceCoreSession>(std::move(parts));
  engine_.set_session(session);
  EXPECT_EQ(engine_.service_session(), nullptr);  // no endpoint yet
  engine_.set_endpoint(ControllerEndpoint{"s", std::uint16_t{9090}});
  EXPECT_EQ(engine_.service_session(), nullptr);  // a port endpoint
  // Only an endpoint whose target is the session makes it visible; a session alone, or one beside
  // a port endpoint, gave nothing above.
  engine_.set_endpoint(ControllerEndpoint{"", ControllerEndpoint::Session(session)});
  EXPECT_EQ(engine_.service_session(), session);
  EXPECT_EQ(engine_.take_session(), session);
  EXPECT_EQ(engine_.service_session(), nullptr);

  EXPECT_FALSE(engine_.captures_all());
  // Both requests have app_capture 1, so tun_scope alone decides the answer: "all" captures
  // everything and "apps" does not.
  engine_.set_last_start_request(*json::parse_json_text(R"({"app_capture": 1, "tun_scope": "all"})"));
  EXPECT_TRUE(engine_.captures_all());
  engine_.set_last_start_request(*json::parse_json_text(R"({"app_capture": 1, "tun_scope": "apps"})"));
  EXPECT_FALSE(engine_.captures_all());
  EXPECT_EQ(engine_.last_start_request(), *json::parse_json_text(R"({"app_capture": 1, "tun_scope": "apps"})"));
  EXPECT_TRUE(engine_.manages_system_proxy());
  EXPECT_TRUE(engine_.system_proxy_check_available());
  EXPECT_FALSE(engine_.app_binding_active());
  EXPECT_TRUE(engine_.route_picks().is_null());
  EXPECT_EQ(engine_.core_log_path(), fs::path(home_.path()) / "logs" / "core.log");

  // No port: nothing read or written.
  EXPECT_TRUE(engine_.apply_system_proxy(std::nullopt));
  EXPECT_EQ(store_->reads + store_->writes, 0);
  EXPECT_EQ(engine_.check_system_proxy(), std::string());
  // Without a core the binding check refuses before it reads anything; a switch fails on
  // the configuration request without a probe.
  EXPECT_EQ(engine_.check_app_bindings(json::Value(), 0).error(), AppError::refused("请先启动 Tarvel 并启用应用绑定。"));
  EXPECT_FALSE(engine_.switch_exit(json::Value(), json::Value(), false));
  EXPECT_EQ(engine_.flush_core_dns("x").error().code, settings::ErrorCode::internal_error);
}

TEST_F(EngineTest, ReleaseEndsARecordedChildAndRemovesTheRunFolder) {
  fs::path folder = fs::path(home_.path()) / "run" / "run-abcdef";
  fs::create_directories(folder);
  std::uint32_t pid = 0;
  {
    // A second engine in its own scope, so its destructor has run before the checks below while
    // the store and the data folder live on.
    CoreEngine engine(store_);
    sys::Process sleeper = spawn({"sleep", "30"});
    pid = sleeper.id();
    engine.record_process(ChildCore{std::move(sleeper)});
    engine.set_run_dir(folder);
  }
  EXPECT_FALSE(fs::exists(folder));
  // The outer value says that the query worked and the empty inner one that the pid is gone; a
  // failed query would throw here instead of passing as a dead process.
  EXPECT_EQ(platform::query_process_alive(pid).value(), std::nullopt);

  // Replacing a run folder removes the old one; releasing one leaves it.
  fs::create_directories(folder);
  engine_.set_run_dir(folder);
  fs::path second = fs::path(home_.path()) / "run" / "run-second";
  fs::create_directories(second);
  engine_.set_run_dir(second);
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_EQ(engine_.release_run_dir(), second);
  EXPECT_TRUE(fs::exists(second));
}

}  // namespace
}  // namespace tarvel::core
