/*
 * Runs the stability job on the test's own thread against a scripted environment that supplies the
 * exit of each node per call. Job wires the store, change, exception and log hooks to its own
 * members, so a test reads what the run reported after run() returns. The two pause tests start a
 * second thread that polls `done` under the state lock before it stops the job. The last test
 * calls sample_node_exit directly, without a job around it.
 */
#include "desktop/checks/exit_stability.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "common/json/compact.h"
#include "common/json/reader.h"
#include "common/log/log.h"
#include "desktop/checks/exit_round.h"
#include "desktop/settings/exception_events.h"
#include "tests/helpers/child_process.h"

namespace tarvel::checks {
namespace {

using namespace std::chrono_literals;

// The text must be valid JSON, as the result is dereferenced without a check.
json::Value parsed(std::string_view text) { return *json::parse_json_text(text); }
std::string dump(const json::Value& value) { return json::compact_json(value, {}); }

// Node by node only; a node's exit in round k is element k-1 of its "exits" ("" for none).
struct ScriptedEnv : ExitStabilityEnv {
  std::mutex mutex;
  std::map<std::string, std::size_t> calls;
  std::function<void()> on_measure;
  // Once set, the probe is there and refuses to start, which fails the round.
  std::atomic<bool> probe{false};
  bool core_present() override { return true; }
  bool probe_present() override { return probe.load(); }
  std::expected<std::unique_ptr<ProbeSession>, AppError> spawn_probe() override {
    return std::unexpected(AppError::refused("不允许"));
  }
  std::expected<std::string, AppError> node_public_exit(const json::Value& node) override {
    // Called before the lock and before the exit is looked up, so a hook can change the
    // environment while a round is under way.
    if (on_measure) on_measure();
    std::lock_guard lock(mutex);
    std::string key = node.get("server")->as_string();
    // Calls are counted per "server", so nodes of one test need different servers; two sharing one
    // would use up each other's exits.
    std::size_t k = calls[key]++;
    const json::Array& exits = node.get("exits")->as_array();
    // A list that has run out fails like an "" element, so a node with no exits fails in every
    // round.
    if (k >= exits.size() || exits[k].as_string().empty()) return std::unexpected(AppError::refused("未取得公网 IP。"));
    return exits[k].as_string();
  }
};

struct Job {
  std::shared_ptr<ExitStabilityJob> state = std::make_shared<ExitStabilityJob>();
  std::shared_ptr<ScriptedEnv> env = std::make_shared<ScriptedEnv>();
  std::vector<std::string> exceptions;
  std::vector<std::string> log;
  std::optional<json::Array> stored;
  int changes = 0;
  // Default-constructed it is a success; a test sets an error here to make the save fail.
  std::expected<void, AppError> store_result;

  explicit Job(double pause = 0) {
    state->env = env;
    state->pause_seconds = pause;
    // The hooks hold `this`, so a Job must stay where it was built and not be copied or moved.
    state->result_store_hook = [this](const json::Value& source, const json::Object& nodes, const json::Object& results) {
      // Keeps the source, the number of nodes and the results, in that order.
      stored = json::Array{source, json::Value(nodes).as_object().size(), results};
      return store_result;
    };
    state->on_change = [this](const json::Value&) { ++changes; };
  }

  // Starts the document as the start action does, then runs the job on this thread.
  void run(const json::Object& nodes) {
    // The pause tests have another thread reading the document by now, so it is set under the
    // lock. The lock is released before the job, which takes it itself.
    std::unique_lock start(state->mutex);
    state->document = json::Object{{"source", "sub"}, {"active", true}, {"round", 1}, {"rounds", 3},
                                   {"done", 0}, {"total", 3 * nodes.size()}, {"results", json::Object{}},
                                   {"cancelled", false}, {"error", ""}, {"checked_at", nullptr}};
    start.unlock();
    // The exception hook and the log sink are installed outside this object and point into it, so
    // both are put back or cleared before run() returns.
    auto previous = settings::install_exception_hook(
        [this](std::string_view source, std::string_view reason) { exceptions.push_back(std::string(source) + " " + std::string(reason)); });
    log::set_sink([this](const log::Record& record) { log.push_back(record.message); });
    testing::TempDir scratch;
    run_exit_stability(state, nodes, scratch.path());
    log::set_sink(nullptr);
    settings::install_exception_hook(std::move(previous));
  }
  // Reads without the lock, so it is meant for the time after run(), when the job no longer
  // writes.
  const json::Value& doc() { return state->document; }
  // Each step is dereferenced unchecked; the node must have a record in the results.
  std::string status(const char* name) { return doc().get("results")->get(name)->get("status")->as_string(); }
  int count(const std::string& exception) { return static_cast<int>(std::count(exceptions.begin(), exceptions.end(), exception)); }
};

// A null `bookkeeping` leaves "_tarvel" out altogether, which is the case of a node without a
// stored address.
json::Value node(const char* server, std::vector<const char*> exits, json::Value bookkeeping = json::Value(),
                 const char* type = "socks5") {
  json::Array list;
  for (const char* e : exits) list.emplace_back(e);
  json::Object made{{"type", type}, {"server", server}, {"exits", std::move(list)}};
  if (!bookkeeping.is_null()) made.set("_tarvel", std::move(bookkeeping));
  return made;
}

TEST(ExitStabilityJob, VerdictsFollowTheExitsOfThreeRounds) {
  Job job;
  // "stored-other" differs from its stored address, while "stored-changed" also differs but is
  // flagged as already changed. "gap" misses one round, "two" shows a second exit in round three,
  // and "direct" has no exit to find.
  json::Object nodes{
      {"same", node("s", {"203.0.113.1", "203.0.113.1", "203.0.113.1"})},
      {"stored-other", node("o", {"203.0.113.2", "203.0.113.2", "203.0.113.2"}, parsed(R"({"sampled_exit_ip":"198.51.100.2"})"))},
      {"stored-changed", node("c", {"203.0.113.3", "203.0.113.3", "203.0.113.3"},
                              parsed(R"({"sampled_exit_ip":"198.51.100.3","exit_ip_changed":true})"))},
      {"gap", node("g", {"203.0.113.4", "", "203.0.113.4"})},
      {"two", node("t", {"203.0.113.5", "203.0.113.5", "2001:db8::5"})},
      {"direct", node("d", {}, json::Value(), "DIRECT")},
  };
  job.run(nodes);
  const json::Value& results = *job.doc().get("results");
  // Comparing the dump also fixes the order of the members and that three equal samples leave one
  // address.
  EXPECT_EQ(dump(*results.get("same")), R"({"ips":["203.0.113.1"],"successes":3,"status":"stable"})");
  EXPECT_EQ(job.status("stored-other"), "changed");
  EXPECT_EQ(job.status("stored-changed"), "stable");
  EXPECT_EQ(dump(*results.get("gap")), R"({"ips":["203.0.113.4"],"successes":2,"status":"incomplete"})");
  EXPECT_EQ(dump(*results.get("two")), R"({"ips":["203.0.113.5","2001:db8::5"],"successes":3,"status":"changed"})");
  EXPECT_EQ(dump(*results.get("direct")), R"({"ips":[],"successes":0,"status":"incomplete"})");
  // "changed" is told at each of the node's samples: three for the stored one, one for the second exit.
  EXPECT_EQ(job.count("check.stability exit_changed"), 4);
  // This one is "gap". "direct" ends incomplete too, but its type keeps it from being reported.
  EXPECT_EQ(job.count("check.stability inconclusive"), 1);
  EXPECT_EQ(*job.doc().get("round"), json::Value(3));
  // 6 nodes in 3 rounds; the failed samples of "gap" and "direct" count as well.
  EXPECT_EQ(*job.doc().get("done"), json::Value(18));
  EXPECT_EQ(*job.doc().get("active"), json::Value(false));
  EXPECT_EQ(*job.doc().get("cancelled"), json::Value(false));
  EXPECT_EQ(*job.doc().get("error"), json::Value(""));
  EXPECT_TRUE(job.doc().get("checked_at")->is_double());
  // Three round starts, eighteen samples, the final write.
  EXPECT_EQ(job.state->revision, 22u);
  ASSERT_TRUE(job.stored);
  EXPECT_EQ((*job.stored)[0], json::Value("sub"));
  EXPECT_EQ((*job.stored)[2], results);
  EXPECT_EQ(job.changes, 1);
}

// The pause is 30 seconds and the limit below 10, so the test passes only if the stop cuts the
// pause short.
TEST(ExitStabilityJob, ACancelDuringThePauseEndsTheJobAtOnce) {
  Job job(30);
  json::Object nodes{{"a", node("a", {"203.0.113.1"})}, {"b", node("b", {"203.0.113.2"})}};
  std::thread canceller([&] {
    // Polls for at most 500 times 10 ms, about 5 seconds, until both samples of round one are in.
    // The document may still be unset at first, hence the null test.
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard lock(job.state->mutex);
        const json::Value* done = job.state->document.get("done");
        if (done != nullptr && *done == json::Value(2)) break;
      }
      std::this_thread::sleep_for(10ms);
    }
    // Leaves the job time to get from its last sample into the pause, so that the notify normally
    // has a sleeper to wake.
    std::this_thread::sleep_for(50ms);
    std::lock_guard lock(job.state->mutex);
    {
      std::lock_guard control(job.state->control_mutex);
      job.state->stop = true;
    }
    job.state->pause.notify_all();
  });
  auto started = std::chrono::steady_clock::now();
  job.run(nodes);
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  // The second round was not begun, so its number was not written.
  EXPECT_EQ(*job.doc().get("round"), json::Value(1));
  EXPECT_EQ(*job.doc().get("done"), json::Value(2));
  EXPECT_EQ(*job.doc().get("cancelled"), json::Value(true));
  // A verdict other than "changed" is given in the last round, which was not reached.
  EXPECT_EQ(job.status("a"), "pending");
  ASSERT_TRUE(job.stored);  // what was sampled is still handed on; the store skips "pending"
}

TEST(ExitStabilityJob, TheQuitDuringAPauseEndsTheJobAndSavesWhatWasSampled) {
  Job job(30);
  json::Object nodes{{"a", node("a", {"203.0.113.1"})}};
  std::thread quit([&] {
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard lock(job.state->mutex);
        const json::Value* done = job.state->document.get("done");
        if (done != nullptr && *done == json::Value(1)) break;
      }
      std::this_thread::sleep_for(10ms);
    }
    // Takes the state's locks itself, so this thread must have released the one from the polling
    // loop.
    stop_exit_stability_for_quit(*job.state);
  });
  auto started = std::chrono::steady_clock::now();
  job.run(nodes);
  quit.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_EQ(*job.doc().get("cancelled"), json::Value(true));
  EXPECT_TRUE(job.state->is_exiting());
  EXPECT_TRUE(job.stored);
}

// In the first case round one succeeds and round two fails, so `round` ends at 2; in the second
// all three rounds pass and the save is refused. The store hook is reached in both.
TEST(ExitStabilityJob, FailuresOfARoundOrOfTheSaveSetTheirErrors) {
  struct Case {
    const char* name;
    bool round_fails;
    std::expected<void, AppError> store;
    const char* error;
    const char* logged;
    int check_failed;
  } cases[] = {
      {"round fails", true, {}, "检测中断，请重新检测当前订阅。", "出口稳定性检测中断：不允许", 1},
      {"save fails", false, std::unexpected(AppError::refused("磁盘已满")), "筛选结果未保存，请重新检测。",
       "未能保存出口筛选结果：磁盘已满", 0},
  };
  for (const Case& c : cases) {
    Job job;
    job.store_result = c.store;
    if (c.round_fails) {
      // Set during round one's measurement, it takes effect at the next round, where the probe is
      // found present and its start is refused.
      job.env->on_measure = [&job] { job.env->probe = true; };
    }
    job.run(json::Object{{"a", node("a", {"203.0.113.1", "203.0.113.1", "203.0.113.1"})}});
    EXPECT_EQ(*job.doc().get("error"), json::Value(c.error)) << c.name;
    EXPECT_NE(std::find(job.log.begin(), job.log.end(), c.logged), job.log.end()) << c.name;
    EXPECT_EQ(job.count("check.stability check_failed"), c.check_failed) << c.name;
    EXPECT_EQ(*job.doc().get("round"), json::Value(c.round_fails ? 2 : 3)) << c.name;
    EXPECT_TRUE(job.stored) << c.name;
  }
}

TEST(ExitStabilityJob, ASampleAfterACancelIsDropped) {
  ExitStabilityJob state;
  // `results` is an array here, so the first sample also shows it being replaced by an object, and
  // `done` goes from 4 to 5.
  state.document = parsed(R"({"source":"","active":true,"done":4,"results":[]})");
  json::Object nodes{{"a", node("a", {})}};
  EXPECT_TRUE(sample_node_exit(state, nodes, 1, "a", std::string("203.0.113.1")));
  EXPECT_EQ(dump(state.document), R"({"source":"","active":true,"done":5,"results":{"a":{"ips":["203.0.113.1"],"successes":1,"status":"pending"}}})");
  {
    std::lock_guard control(state.control_mutex);
    state.stop = true;
  }
  std::uint64_t revision = state.revision;
  // The same sample as before is now refused, and `revision` and `done` show that nothing was
  // written.
  EXPECT_FALSE(sample_node_exit(state, nodes, 1, "a", std::string("203.0.113.1")));
  EXPECT_EQ(state.revision, revision);
  EXPECT_EQ(*state.document.get("done"), json::Value(5));
}

}  // namespace
}  // namespace tarvel::checks
