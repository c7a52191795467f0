#include "desktop/updater/update_worker.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <optional>
#include <set>

#include "common/json/py_text.h"
#include "common/json/reader.h"
#include "desktop/updater/release_records.h"
#include "desktop/updater/test_feed.h"

namespace tarvel::updater {
namespace {

namespace fs = std::filesystem;
using settings::AppError;
using test::read_text;
using test::write_text;
using Argv = std::vector<std::string>;

json::Value parse(std::string_view text) { return *json::parse_json_text(text); }

// A record's text as the programs write it.
std::string dumps(json::Object object) { return json::py_json_dumps(json::Value(std::move(object)), {}); }

struct ChildState {
  bool running = true;
  bool killed = false;
  std::optional<AppError> wait_error;
};

class FakeChild final : public StartedProgram {
 public:
  explicit FakeChild(std::shared_ptr<ChildState> state) : state_(std::move(state)) {}
  bool is_running() override { return state_->running; }
  void kill() override {
    state_->killed = true;
    state_->running = false;
  }
  std::expected<void, AppError> wait(double) override {
    if (state_->wait_error) return std::unexpected(*state_->wait_error);
    return {};
  }

 private:
  std::shared_ptr<ChildState> state_;
};

// A hand-moved clock: every sleep advances it and then lets the scenario act, so the
// scenario plays the child writing its markers at given times.
class FakeSystem final : public WorkerSystem {
 public:
  double now = 0;
  bool parent_running = false;
  std::optional<std::string> home;
  std::vector<Argv> started;
  std::set<std::size_t> failing_starts;
  bool children_end_at_once = false;
  std::vector<std::shared_ptr<ChildState>> children;
  std::function<void(FakeSystem&)> on_sleep;
  fs::path own;

  // A fresh substitute for the same worker program.
  void reset() {
    fs::path keep = own;
    *this = FakeSystem();
    own = keep;
  }

  void set_home(const std::string& value) override { home = value; }
  bool parent_still_running(std::uint32_t, const json::Value&) override { return parent_running; }
  std::expected<std::unique_ptr<StartedProgram>, AppError> start(const Argv& argv) override {
    started.push_back(argv);
    if (failing_starts.contains(started.size() - 1)) {
      return std::unexpected(AppError::io(sys::IoError::of_kind(sys::IoErrorKind::NotFound)));
    }
    children.push_back(std::make_shared<ChildState>());
    children.back()->running = !children_end_at_once;
    return std::make_unique<FakeChild>(children.back());
  }
  double elapsed_seconds() override { return now; }
  void sleep(double seconds) override {
    now += seconds;
    if (on_sleep) on_sleep(*this);
  }
  std::expected<fs::path, AppError> current_program() override { return own; }
};

struct ServiceCalls {
  std::expected<bool, AppError> verify = false;
  std::expected<void, AppError> install;
  int verified = 0;
  std::vector<fs::path> installed_from;
  ServiceRestore restore() {
    return ServiceRestore{[this] {
                            ++verified;
                            return verify;
                          },
                          [this](const fs::path& dir) {
                            installed_from.push_back(dir);
                            return install;
                          }};
  }
};

// A staged release, the installed program the worker runs as, and a job between them.
class WorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    channel = home.channel();
    target = channel / "releases" / std::string(64, 'c') / "Tarvel" / "Tarvel";
    write_text(target, "#!/bin/sh\n");
    // Still staged, as after the apply step: the clean-up after a failed switch keeps it.
    write_text(channel / "staged.json", dumps({{"executable", target.string()}, {"manifest", json::Object{}}}));
    system.own = fs::path(installed.path()) / "Tarvel";
    write_text(system.own, "#!/bin/sh\n");
    ready = channel / "ready-0123abcd";
    service_marker = ready.string() + ".service";
    job_path = channel / "job-0123abcd.json";
    job = json::Object{{"parent", 4242},
                       {"parent_created", 1700000000},
                       {"target", target.string()},
                       {"previous", system.own.string()},
                       {"sequence", 5},
                       {"version", "0.16.0"},
                       {"from_version", "0.15.45"},
                       {"home", home.data().string()},
                       {"channel", "commercial"},
                       {"ready", ready.string()}};
  }

  std::expected<void, AppError> run() {
    write_text(job_path, json::py_json_dumps(json::Value(job), {}));
    return run_update_worker(job_path.string(), system, service.restore());
  }
  Argv target_command() const {
    return {target.string(), "--home", home.data().string(), "--update-child", "--update-ready", ready.string()};
  }
  Argv fallback_command() const { return {system.own.string(), "--home", home.data().string(), "--update-child"}; }
  bool exists(const fs::path& path) const { return fs::exists(fs::symlink_status(path)); }

 public:
  test::UpdateHome home;
  testing::TempDir installed;
  fs::path channel, target, ready, service_marker, job_path;
  json::Object job;
  FakeSystem system;
  ServiceCalls service;
};

TEST_F(WorkerTest, ReadyChildBecomesTheActiveRelease) {
  system.on_sleep = [this](FakeSystem& s) {
    if (s.now >= 2.0 && !exists(ready)) write_text(ready, "ready");
  };
  ASSERT_TRUE(run());
  EXPECT_EQ(system.home, home.data().string());
  ASSERT_EQ(system.started, std::vector<Argv>{target_command()});
  EXPECT_TRUE(system.children[0]->running) << "the child is now the application";
  EXPECT_EQ(read_text(channel / "active.json"), dumps({{"active", target.string()},
                                                       {"previous", system.own.string()},
                                                       {"sequence", 5},
                                                       {"version", "0.16.0"},
                                                       {"from_version", "0.15.45"}}));
  EXPECT_FALSE(exists(ready));
  EXPECT_FALSE(exists(service_marker));
  EXPECT_FALSE(exists(job_path));
  EXPECT_TRUE(exists(target)) << "the new active release is kept by the clean-up";
}

// Each scenario plays the child's marker files over time; none of them reaches the switch.
TEST_F(WorkerTest, FailedChildGivesThePreviousProgramBack) {
  struct Case {
    const char* name;
    bool ends_at_once;
    std::function<void(FakeSystem&, WorkerTest&)> play;
    double ends_near;  // the hand-moved time at which the worker gave up
  };
  const Case cases[] = {
      {"the child ends at once", true, [](FakeSystem&, WorkerTest&) {}, 0.0},
      {"the child ends before it is ready", false, [](FakeSystem& s, WorkerTest&) {
         if (s.now >= 7.0) s.children[0]->running = false;
       }, 7.0},
      {"no marker within 60 s", false, [](FakeSystem&, WorkerTest&) {}, 60.0},
      {"the service update failed", false,
       [](FakeSystem& s, WorkerTest& t) {
         if (s.now >= 5.0) write_text(t.service_marker, "failed");
       },
       5.0},
      {"ready only after the deadline", false,
       [](FakeSystem& s, WorkerTest& t) {
         if (s.now >= 60.0) write_text(t.ready, "ready");
       },
       60.0},
      {"\"installing\" with a line break does not count", false,
       [](FakeSystem&, WorkerTest& t) { write_text(t.service_marker, "installing\n"); }, 60.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    system.reset();
    system.children_end_at_once = c.ends_at_once;
    service = ServiceCalls{};
    fs::remove(service_marker);
    system.on_sleep = [&](FakeSystem& s) { c.play(s, *this); };
    auto result = run();
    EXPECT_TRUE(result) << (result ? "" : result.error().message);
    ASSERT_EQ(system.started.size(), 2u);
    EXPECT_EQ(system.started[0], target_command());
    EXPECT_EQ(system.started[1], fallback_command());
    EXPECT_NEAR(system.now, c.ends_near, 0.3);
    EXPECT_FALSE(system.children[0]->running);
    EXPECT_FALSE(exists(channel / "active.json"));
    EXPECT_FALSE(exists(job_path));
    EXPECT_FALSE(exists(ready));
    EXPECT_FALSE(exists(service_marker));
  }
}

TEST_F(WorkerTest, EveryInstallingPollPushesTheDeadline) {
  system.on_sleep = [this](FakeSystem& s) {
    if (s.now < 180.0) {
      write_text(service_marker, "installing");
    } else if (exists(service_marker)) {
      fs::remove(service_marker);
    } else if (s.now >= 181.0 && !exists(ready)) {
      write_text(ready, "ready");
    }
  };
  write_text(service_marker, "installing");
  ASSERT_TRUE(run());
  EXPECT_GE(system.now, 181.0);
  EXPECT_EQ(system.started.size(), 1u);
  EXPECT_TRUE(exists(channel / "active.json"));
}

// A present service marker, whatever it says, means the child had begun replacing the
// service: the worker checks it and reinstalls the previous one from its own folder.
TEST_F(WorkerTest, ServiceIsRestoredWhenTheChildHadTouchedIt) {
  const AppError install_failed = AppError::refused("熔断服务更新失败（3）。");
  const AppError check_failed = AppError::refused("无法核对已安装的 Tarvel TUN 服务文件。");
  struct Case {
    const char* name;
    std::optional<std::string> marker;
    std::expected<bool, AppError> verify;
    std::expected<void, AppError> install;
    int verified;
    bool installed;
    std::optional<AppError> result;
  };
  const Case cases[] = {
      {"no marker: the service was never touched", std::nullopt, true, {}, 0, false, std::nullopt},
      {"kept \"installed\" after a good replacement", "installed", true, {}, 1, true, std::nullopt},
      {"\"failed\" and the service still matches", "failed", false, {}, 1, false, std::nullopt},
      {"reinstall fails", "installed", true, std::unexpected(install_failed), 1, true, install_failed},
      {"the check fails", "failed", std::unexpected(check_failed), {}, 1, false, check_failed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    system.reset();
    service = ServiceCalls{};
    service.verify = c.verify;
    service.install = c.install;
    fs::remove(service_marker);
    // "installed" is read as any other text: the child dies before it is ready.
    system.on_sleep = [&](FakeSystem& s) {
      if (c.marker) write_text(service_marker, *c.marker);
      if (s.now >= 3.0) s.children[0]->running = false;
    };
    auto result = run();
    if (c.result) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), *c.result);
    } else {
      EXPECT_TRUE(result);
    }
    EXPECT_EQ(service.verified, c.verified);
    EXPECT_EQ(service.installed_from,
              c.installed ? std::vector<fs::path>{system.own.parent_path()} : std::vector<fs::path>{});
    ASSERT_EQ(system.started.size(), 2u) << "the previous program comes back in every case";
    EXPECT_EQ(system.started[1], fallback_command());
    EXPECT_FALSE(exists(service_marker));
  }
}

TEST_F(WorkerTest, ChildThatOutlivesTheKillStartsNothing) {
  const AppError timed_out = AppError::io(sys::IoError::with_message(sys::IoErrorKind::TimedOut, "TimeoutExpired"));
  system.on_sleep = [&](FakeSystem& s) { s.children[0]->wait_error = timed_out; };
  auto result = run();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), timed_out);
  EXPECT_EQ(result.error().code, settings::ErrorCode::timeout);
  EXPECT_EQ(system.started.size(), 1u);
  EXPECT_TRUE(system.children[0]->killed);
  EXPECT_FALSE(exists(job_path));
}

TEST_F(WorkerTest, ChildThatCannotStartFallsBack) {
  system.failing_starts = {0};
  EXPECT_TRUE(run());
  EXPECT_EQ(system.started, (std::vector<Argv>{target_command(), fallback_command()}));
  EXPECT_FALSE(exists(job_path));

  system.reset();
  system.failing_starts = {0, 1};
  auto result = run();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, settings::ErrorCode::not_found);
}

TEST_F(WorkerTest, ParentStillRunningChangesNothing) {
  system.parent_running = true;
  EXPECT_TRUE(run());
  EXPECT_TRUE(system.started.empty());
  EXPECT_TRUE(exists(job_path));
  EXPECT_FALSE(exists(channel / "active.json"));
}

// Refused jobs start the worker's own program again (the restore command).
TEST_F(WorkerTest, RefusedJobsStartTheWorkersOwnProgram) {
  const fs::path elsewhere = fs::path(installed.path()) / "Other";
  write_text(elsewhere, "#!/bin/sh\n");
  struct Case {
    const char* name;
    std::string key;
    std::string value;
    std::string error;
    bool restored;
    bool job_kept;
  };
  const Case cases[] = {
      {"another channel", "channel", "beta", std::string(kJobChannelMismatch), false, true},
      {"marker outside the channel", "ready", installed.path() + "/ready-0123abcd", std::string(kJobMarkerMismatch),
       true, true},
      {"marker with an empty id", "ready", (channel / "ready-").string(), std::string(kJobMarkerMismatch), true, true},
      {"marker of another job", "ready", (channel / "ready-0123abce").string(), std::string(kJobMarkerMismatch), true,
       true},
      {"target outside releases", "target", elsewhere.string(), std::string(kJobOutsideReleases), true, false},
      {"previous is not the worker", "previous", elsewhere.string(), std::string(kJobOutsideReleases), true, false},
  };
  const json::Object original = job;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    system.reset();
    job = original;
    *job.find(c.key) = json::Value(c.value);
    auto result = run();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, c.error);
    EXPECT_EQ(system.started, c.restored ? std::vector<Argv>{fallback_command()} : std::vector<Argv>{});
    EXPECT_EQ(exists(job_path), c.job_kept);
    EXPECT_FALSE(exists(channel / "active.json"));
  }
}

TEST_F(WorkerTest, RollbackToTheRecordedPreviousProgramIsAccepted) {
  const fs::path installed_program = fs::path(installed.path()) / "Installed";
  write_text(installed_program, "#!/bin/sh\n");
  write_text(channel / "active.json",
             dumps({{"active", system.own.string()}, {"previous", installed_program.string()}}));
  *job.find("target") = json::Value(installed_program.string());
  system.on_sleep = [this](FakeSystem&) { write_text(ready, "ready"); };
  ASSERT_TRUE(run());
  EXPECT_EQ(system.started[0][0], installed_program.string());
  EXPECT_EQ(parse(read_text(channel / "active.json")).get("active")->as_string(), installed_program.string());
}

TEST(WaitForParentExit, TellsTheParentFromAReusedId) {
  const auto pid = static_cast<std::uint32_t>(::getpid());
  const std::uint64_t created = *process_started_at(pid);
  EXPECT_TRUE(wait_for_parent_exit(pid, json::Value(created), std::chrono::milliseconds(300)));
  EXPECT_TRUE(wait_for_parent_exit(pid, json::Value(static_cast<double>(created)), std::chrono::milliseconds(0)));
  EXPECT_FALSE(wait_for_parent_exit(pid, json::Value(created + 1), std::chrono::seconds(5)));
  EXPECT_FALSE(wait_for_parent_exit(pid, json::Value(std::to_string(created)), std::chrono::seconds(5)));
  EXPECT_FALSE(wait_for_parent_exit(pid, json::Value(), std::chrono::seconds(5)));
  EXPECT_FALSE(wait_for_parent_exit(0x7ffffff0, json::Value(created), std::chrono::seconds(5)));
}

TEST(IsReleaseBuild, InsideReleasesOrRecorded) {
  test::UpdateHome home;
  const fs::path channel = home.channel();
  const fs::path inside = channel / "releases" / "r" / "Tarvel" / "Tarvel";
  const fs::path recorded = home.home() / "installed" / "Tarvel";
  const fs::path other = home.home() / "other" / "Tarvel";
  for (const fs::path& p : {inside, recorded, other}) write_text(p, "x");
  fs::create_symlink(other, channel / "releases" / "r" / "escape");
  write_text(channel / "active.json",
             dumps({{"active", inside.string()}, {"previous", (home.home() / "installed" / "." / "Tarvel").string()}}));
  const fs::path record = channel / "active.json";
  struct Case {
    fs::path record;
    fs::path program;
    bool expected;
  };
  const Case cases[] = {
      {record, inside, true},
      {record, channel / "releases" / "r" / "Tarvel" / ".." / "Tarvel" / "Tarvel", true},
      {record, recorded, true},
      {record, other, false},
      {record, channel / "releases" / "r" / "escape", false},
      {record, channel / "releases" / "missing", false},
      {"active.json", inside, false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_release_build(c.record, c.program), c.expected) << c.program;
}

}  // namespace
}  // namespace tarvel::updater
