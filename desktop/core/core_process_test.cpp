#include "desktop/core/core_process.h"

#include <gtest/gtest.h>

#include <vector>

#include "common/log/log.h"

namespace tarvel::core {
namespace {

using namespace std::chrono_literals;

// Records what the session sends; answers as told.
struct FakeLink : platform::TunServiceLink {
  std::vector<std::string> ops;
  int log_reads = 0;
  std::expected<json::Value, AppError> reply = json::Value();
  std::expected<void, AppError> log_result;
  std::expected<json::Value, AppError> request(platform::TunServiceSession&, std::string_view op,
                                               const json::Object&) override {
    ops.emplace_back(op);
    return reply;
  }
  std::expected<void, AppError> read_log(platform::TunServiceSession&) override {
    ++log_reads;
    return log_result;
  }
  void follow_log(std::shared_ptr<platform::TunServiceSession>) override {}
};

// A clock the test moves, and a process table it fills.
struct World {
  std::chrono::steady_clock::time_point now{};
  int queries = 0;
  std::expected<std::optional<std::uint64_t>, AppError> alive = std::optional<std::uint64_t>{100};

  ServiceCoreSession::Parts parts(std::shared_ptr<FakeLink> link, std::uint64_t created = 100) {
    ServiceCoreSession::Parts p;
    p.connection = std::make_shared<platform::TunServiceSession>();
    p.link = std::move(link);
    p.creation_time = created;
    p.pid = 4242;
    p.query_alive = [this](std::uint32_t pid) {
      EXPECT_EQ(pid, 4242u);
      ++queries;
      return alive;
    };
    p.clock = [this] { return now; };
    return p;
  }
};

TEST(ServiceCoreSession, HasExitedAsksAtMostOncePerOneAndAHalfSeconds) {
  World world;
  ServiceCoreSession session(world.parts(std::make_shared<FakeLink>()));
  EXPECT_FALSE(session.has_exited());  // just checked at creation
  world.now += 1499ms;
  EXPECT_FALSE(session.has_exited());
  EXPECT_EQ(world.queries, 0);
  world.now += 1ms;
  EXPECT_FALSE(session.has_exited());
  EXPECT_EQ(world.queries, 1);
  EXPECT_FALSE(session.has_exited());
  EXPECT_EQ(world.queries, 1);

  struct Step {
    std::expected<std::optional<std::uint64_t>, AppError> alive;
    bool exited;
  } steps[] = {
      {std::unexpected(AppError::internal("query failed")), false},  // counts as alive
      {std::optional<std::uint64_t>{0}, false},                       // exists, time unknown
      {std::optional<std::uint64_t>{100}, false},
      {std::optional<std::uint64_t>{200}, true},  // the pid now belongs to another process
      {std::optional<std::uint64_t>{100}, true},  // once gone, never back
  };
  for (const auto& step : steps) {
    world.now += 2s;
    world.alive = step.alive;
    EXPECT_EQ(session.has_exited(), step.exited);
  }
}

TEST(ServiceCoreSession, CreationTimeLearnedLaterAndAVanishedProcess) {
  World world;
  ServiceCoreSession unknown(world.parts(std::make_shared<FakeLink>(), 0));
  world.now += 2s;
  world.alive = std::optional<std::uint64_t>{300};
  EXPECT_FALSE(unknown.has_exited());  // learns 300
  world.now += 2s;
  world.alive = std::optional<std::uint64_t>{301};
  EXPECT_TRUE(unknown.has_exited());

  ServiceCoreSession vanished(world.parts(std::make_shared<FakeLink>()));
  world.now += 2s;
  world.alive = std::optional<std::uint64_t>{};
  EXPECT_TRUE(vanished.has_exited());

  auto parts = world.parts(std::make_shared<FakeLink>());
  auto connection = parts.connection;
  ServiceCoreSession closed(std::move(parts));
  connection->closed = true;
  int before = world.queries;
  EXPECT_TRUE(closed.has_exited());  // at once, without asking
  EXPECT_EQ(world.queries, before);
}

TEST(ServiceCoreSession, StopSendsStopReadsTheLogAndClosesExceptOnAClosedSession) {
  World world;
  auto link = std::make_shared<FakeLink>();
  auto parts = world.parts(link);
  auto connection = parts.connection;
  bool follower_saw_stop = false;
  parts.follower.emplace([connection, &follower_saw_stop] {
    follower_saw_stop = sync::wait_stop_signal(connection->stop, 30);
  });
  ServiceCoreSession session(std::move(parts));
  ASSERT_TRUE(session.stop());
  EXPECT_TRUE(follower_saw_stop);
  EXPECT_EQ(link->ops, std::vector<std::string>{"stop"});
  EXPECT_EQ(link->log_reads, 1);
  EXPECT_TRUE(connection->closed);
  // Once closed, a second stop sends nothing.
  ASSERT_TRUE(session.stop());
  EXPECT_EQ(link->ops.size(), 1u);

  auto failing = std::make_shared<FakeLink>();
  failing->reply = std::unexpected(AppError::refused("TUN 服务会话已结束。"));
  auto failing_parts = world.parts(failing);
  auto failing_connection = failing_parts.connection;
  ServiceCoreSession refused(std::move(failing_parts));
  EXPECT_EQ(refused.stop().error(), AppError::refused("TUN 服务会话已结束。"));
  EXPECT_EQ(failing->log_reads, 0);
  EXPECT_TRUE(failing_connection->closed);  // closed all the same

  auto timed_out = std::make_shared<FakeLink>();
  auto closed_parts = world.parts(timed_out);
  closed_parts.connection->closed = true;
  ServiceCoreSession closed(std::move(closed_parts));
  EXPECT_TRUE(closed.stop());
  EXPECT_TRUE(timed_out->ops.empty());
}

TEST(CoreConfigWriter, AReadingCoreGetsItsTextAndASilentOneTimesOut) {
  sys::SpawnOptions options;
  options.stdin_mode = sys::Stdio::Pipe;
  options.stdout_mode = sys::Stdio::Pipe;
  sys::Command cat;
  cat.program = "cat";
  auto reader = sys::spawn(cat, options);
  ASSERT_TRUE(reader);
  auto writer = CoreConfigWriter::start(reader->take_stdin(), std::string(1 << 20, 'x'));
  ASSERT_TRUE(writer);
  sys::PipeEnd out = reader->take_stdout();
  std::string echoed;
  ASSERT_TRUE(out.read_to_end(echoed));
  EXPECT_EQ(echoed.size(), 1u << 20);
  EXPECT_TRUE(writer->wait(5s));
  (void)reader->wait();

  sys::Command sleeper;
  sleeper.program = "sleep";
  sleeper.args = {"30"};
  auto silent = sys::spawn(sleeper, options);
  ASSERT_TRUE(silent);
  auto stuck = CoreConfigWriter::start(silent->take_stdin(), std::string(1 << 20, 'x'));
  ASSERT_TRUE(stuck);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(stuck->wait(300ms).error(), AppError::refused(std::string(kConfigNotReceived)));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  (void)silent->kill();  // the writer then fails on the closed pipe and ends
  (void)silent->wait();
}

TEST(BindCoreToJob, AFailureIsOnlyAWarning) {
  std::vector<log::Record> records;
  auto previous = log::set_sink([&](const log::Record& r) { records.push_back(r); });
  sys::Command sleeper;
  sleeper.program = "sleep";
  sleeper.args = {"30"};
  auto untied = sys::spawn(sleeper, {});  // started without the tie, so binding it fails
  ASSERT_TRUE(untied);
  bind_core_to_job(*untied);
  log::set_sink(previous);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::Warning);
  EXPECT_EQ(records[0].target, "tarvel.engine");
  EXPECT_TRUE(records[0].message.starts_with("无法把内核进程绑定到 Tarvel 的生命周期：")) << records[0].message;
  (void)untied->kill();
  (void)untied->wait();
}

TEST(ControllerSecret, FortyThreeUrlSafeCharacters) {
  std::string a = new_controller_secret(), b = new_controller_secret();
  EXPECT_NE(a, b);
  for (const std::string& s : {a, b}) {
    ASSERT_EQ(s.size(), 43u);
    for (char c : s) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') << s;
  }
}

}  // namespace
}  // namespace tarvel::core
