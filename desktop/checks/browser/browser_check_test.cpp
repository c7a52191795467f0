#include "desktop/checks/browser/browser_check.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/json/py_text.h"
#include "common/json/reader.h"
#include "desktop/checks/browser/headless_run.h"
#include "desktop/checks/browser_check_state.h"
#include "desktop/settings/app_dir.h"
#include "desktop/settings/exception_events.h"
#include "tests/helpers/child_process.h"
#include "tests/helpers/unreadable_files.h"

namespace tarvel::checks {
namespace {

using namespace std::chrono_literals;
using Answer = std::expected<json::Value, ProbeError>;

// Dereferences the result without looking at it, so the text has to be valid JSON; malformed input
// belongs in no case here.
json::Value parse(std::string_view text) { return *json::parse_json_text(text); }
// Comparisons are made on this text, so the order of an object's members counts as well as their
// values.
std::string dump(const json::Value& v) { return json::py_json_dumps(v, json::PyJsonOptions{}); }

// Records exception events while it lives.
class RecordedEvents {
 public:
  // The hook captures `this`, so the recorder has to stay in place while it is installed. The
  // previous hook is kept for the destructor to put back, which means nested recorders must end in
  // reverse order.
  RecordedEvents() {
    previous_ = settings::install_exception_hook([this](std::string_view source, std::string_view reason) {
      std::lock_guard lock(mutex_);
      events_.push_back(std::string(source) + " " + std::string(reason));
    });
  }
  // Runs before the members are destroyed, so the mutex and the list still exist until the hook is
  // swapped out.
  ~RecordedEvents() { settings::install_exception_hook(previous_); }
  // Leaves the list empty, so each table case sees only the events it caused itself.
  std::vector<std::string> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(events_, {});
  }

 private:
  settings::ExceptionHook previous_;
  std::mutex mutex_;
  std::vector<std::string> events_;
};

// The hedge is cut to 200 ms here, so the delays of 600 and 1500 ms count as slow and the second
// run starts while the first still sleeps. With a first run of 1500 ms and an instant good second,
// the answer comes at about 200 ms. With an instant refusal as the second, the call holds that
// error until the first ends, and returns it because the first's `[]` is not usable.
TEST(BrowserCheck, HedgedCallKeepsTheFirstGoodAnswer) {
  struct Step {
    int delay_ms;
    std::optional<const char*> value;  // JSON; none: the error below
    ProbeError::Kind error = ProbeError::Kind::Timeout;
  };
  struct Case {
    const char* name;
    // One step per run of the body, in starting order; the last step repeats if there are more
    // runs than steps.
    std::vector<Step> attempts;
    std::string expected;  // JSON, a kind's name, or "error:<kind number>"
    // The exact number of runs: 1 proves that a final answer or error started no second one.
    int calls;
  };
  const auto kind = [](ProbeError::Kind k) { return fmt::format("error:{}", static_cast<int>(k)); };
  // Time-outs, ends of stream and empty answers lead to a second run; the error kinds marked final
  // end the call after one. A certificate error stays final when it comes from the second run,
  // even though a good first answer is still on its way.
  const std::vector<Case> cases = {
      {"a quick good answer", {{0, R"({"id": "a"})"}}, R"({"id": "a"})", 1},
      {"a message error is final", {{0, std::nullopt, ProbeError::Kind::Message}}, "message", 1},
      {"a certificate error is final", {{0, std::nullopt, ProbeError::Kind::CertificateVerify}}, "certificate", 1},
      // A refusal, a reset, a TLS failure or the tunnel's own failure is the answer too.
      {"a refusal is final", {{0, std::nullopt, ProbeError::Kind::ConnectionRefused}},
       kind(ProbeError::Kind::ConnectionRefused), 1},
      {"a reset is final", {{0, std::nullopt, ProbeError::Kind::ConnectionReset}}, kind(ProbeError::Kind::ConnectionReset), 1},
      {"a TLS failure is final", {{0, std::nullopt, ProbeError::Kind::Tls}}, kind(ProbeError::Kind::Tls), 1},
      {"another failure is final", {{0, std::nullopt, ProbeError::Kind::Other}}, kind(ProbeError::Kind::Other), 1},
      {"a refusal of the second is kept until the slow first ends",
       {{1500, "[]"}, {0, std::nullopt, ProbeError::Kind::ConnectionRefused}}, kind(ProbeError::Kind::ConnectionRefused), 2},
      {"time-out then end of stream: the last error",
       {{0, std::nullopt, ProbeError::Kind::Timeout}, {0, std::nullopt, ProbeError::Kind::TlsEof}}, "eof", 2},
      {"two empty answers: an empty list", {{0, "[]"}, {0, "{}"}}, "[]", 2},
      {"a slow good answer beats a failed second one",
       {{600, R"({"id": "slow"})"}, {0, std::nullopt, ProbeError::Kind::Timeout}}, R"({"id": "slow"})", 2},
      {"a slow first, a good second", {{1500, R"({"id": "slow"})"}, {0, R"({"id": "second"})"}}, R"({"id": "second"})", 2},
      {"a certificate error of the second ends it",
       {{1500, R"({"id": "slow"})"}, {0, std::nullopt, ProbeError::Kind::CertificateVerify}}, "certificate", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The counter and the steps are shared and captured by value, so a run that is still sleeping
    // when the call has its answer does not depend on this iteration's locals.
    auto calls = std::make_shared<std::atomic<int>>(0);
    auto attempts = std::make_shared<std::vector<Step>>(c.attempts);
    Answer answer = hedged_call(
        [calls, attempts]() -> Answer {
          // The atomic increment gives concurrent runs different steps. The index is clamped: with
          // one step, an unexpected second run takes min(1, 0) = 0 and shows up as a wrong count,
          // not as an out-of-range access.
          const Step step = attempts->at(std::min<std::size_t>(calls->fetch_add(1), attempts->size() - 1));
          std::this_thread::sleep_for(std::chrono::milliseconds(step.delay_ms));
          if (step.value) return parse(*step.value);
          ProbeError error;
          error.kind = step.error;
          return std::unexpected(error);
        },
        200ms);
    const std::string& expected = c.expected;
    // The expectation is told apart by its text: the `error:` prefix, then three reserved words,
    // and whatever remains is parsed as JSON.
    if (expected.starts_with("error:")) {
      ASSERT_FALSE(answer);
      EXPECT_EQ(kind(answer.error().kind), expected);
    } else if (expected == "message" || expected == "certificate" || expected == "eof") {
      ASSERT_FALSE(answer);
      const ProbeError::Kind wanted = expected == "message"       ? ProbeError::Kind::Message
                                      : expected == "certificate" ? ProbeError::Kind::CertificateVerify
                                                                  : ProbeError::Kind::TlsEof;
      EXPECT_EQ(answer.error().kind, wanted) << kind(answer.error().kind);
    } else {
      ASSERT_TRUE(answer);
      // The expected text goes through the same parse and dump, so its spacing in the table does
      // not matter.
      EXPECT_EQ(dump(*answer), dump(parse(expected)));
    }
    EXPECT_EQ(calls->load(), c.calls);
  }
}

// Events follow the order of the sections, and an `ok` verdict gives none. The section key `ip` is
// recorded as `check.browser_ip`, while `dns`, `webrtc` and `ipv6` keep their names.
TEST(BrowserCheck, ReportsStandForTheirExceptionEvents) {
  RecordedEvents recorded;
  struct Case {
    const char* report;
    std::vector<std::string> events;
  };
  // Malformed parts are skipped without losing their neighbours: an unlisted key, a numeric
  // verdict or a bare string among the sections yields nothing. Sections given as an object, or a
  // report that is an array, yield nothing at all. Only a true boolean `timed_out` makes a
  // time-out; the number 1 is recorded as `check_failed`.
  const std::vector<Case> cases = {
      {R"({"sections": [{"key": "dns", "verdict": "leak"}, {"key": "ip", "verdict": "ok"}, {"key": "webrtc", "verdict": "unknown"}]})",
       {"check.dns leak", "check.webrtc inconclusive"}},
      {R"({"sections": [{"key": "ipv6", "verdict": "timeout"}, {"key": "ip", "verdict": "warn"}, {"key": "x", "verdict": "leak"},
                        {"key": "dns", "verdict": 1}, "dns"]})",
       {"check.ipv6 timeout", "check.browser_ip check_warning"}},
      {R"({"status": "error", "timed_out": true})", {"check.browser timeout"}},
      {R"({"status": "error", "timed_out": false})", {"check.browser check_failed"}},
      {R"({"status": "error", "timed_out": 1})", {"check.browser check_failed"}},
      {R"({"status": "done", "sections": {"dns": {"key": "dns", "verdict": "leak"}}})", {}},
      {R"(["status", "error"])", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.report);
    record_browser_report_exceptions(parse(c.report));
    EXPECT_EQ(recorded.take(), c.events);
  }
}

TEST(BrowserCheck, OpeningRecordMerges) {
  // No environment is needed, as the merge works on `opening` alone; nor is the lock, since no
  // other thread knows this object.
  BrowserCheckShared shared(nullptr);
  EXPECT_EQ(dump(merge_opening_record(shared, parse(R"({"status": "error"})"))), R"({"status": "error"})");
  shared.opening = parse(R"({"opened_at": 1.5, "expected": "1.2.3.4", "via": "R"})").as_object();
  EXPECT_EQ(dump(merge_opening_record(shared, parse(R"({"status": "error", "expected": "5.6.7.8"})"))),
            R"({"opened_at": 1.5, "expected": "5.6.7.8", "via": "R", "status": "error"})");
  // A value that is not an object adds nothing, so the opening record comes back unchanged.
  EXPECT_EQ(dump(merge_opening_record(shared, parse("[1]"))), R"({"opened_at": 1.5, "expected": "1.2.3.4", "via": "R"})");
}

TEST(BrowserCheck, CycleFailuresLandOnlyInTheirOwnRunningCycle) {
  RecordedEvents recorded;
  auto shared = std::make_shared<BrowserCheckShared>(nullptr);
  shared->opening = parse(R"({"opened_at": 2.0, "expected": "1.2.3.4", "via": "R"})").as_object();
  // Cycles are told apart by the identity of their waiter. Only the one stored in `shared->waiter`
  // is running, so this one stands for a cycle that was replaced.
  auto old_cycle = std::make_shared<ReportWaiter>();
  auto cycle = std::make_shared<ReportWaiter>();
  shared->waiter = cycle;
  auto notified = std::make_shared<std::atomic<int>>(0);
  auto callback = std::make_shared<const std::function<void()>>([notified] { notified->fetch_add(1); });

  // A late failure of a replaced cycle must neither publish a report nor wake the running cycle,
  // whose own report is still to come.
  report_cycle_failure(shared, old_cycle, callback, "old", false);
  EXPECT_FALSE(shared->report);
  EXPECT_FALSE(cycle->arrived());

  report_cycle_failure(shared, cycle, callback, "等待超时", true);
  ASSERT_TRUE(shared->report);
  // The published report carries the opening record too, so the viewer still gets the address and
  // route the failed cycle ran with.
  EXPECT_EQ(dump(*shared->report),
            R"({"opened_at": 2.0, "expected": "1.2.3.4", "via": "R", "status": "error", "summary": "等待超时", "timed_out": true})");
  EXPECT_TRUE(cycle->arrived());
  EXPECT_EQ(notified->load(), 1);
  EXPECT_EQ(recorded.take(), (std::vector<std::string>{"check.browser timeout"}));

  // The cycle already has its report.
  report_cycle_failure(shared, cycle, callback, "later", false);
  // The first report of a cycle stays: a second failure changes no text and sends no second
  // notification, although its waiter is still the current one.
  EXPECT_EQ(shared->report->get("summary")->as_string(), "等待超时");
  EXPECT_EQ(notified->load(), 1);
}

TEST(BrowserCheck, PageTemplatesAreFilledLeftToRight) {
  struct Case {
    const char* name;
    std::string page;
    std::string expected;
    std::string via;
    std::string check_page;
    std::string viewer_page;
  };
  const std::vector<Case> cases = {
      {"no placeholder", "<p>plain</p>", "1.2.3.4", "R", "<p>plain</p>", "<p>plain</p>"},
      {"every placeholder, twice",
       "e=__EXPECTED_IP__;v=__VIA_LABEL__;m=__REPORT_VIEWER__;m2=__REPORT_VIEWER__;e2=__EXPECTED_IP__",
       "2001:db8::1", "a<b美", R"(e="2001:db8::1";v="a\u003cb\u7f8e";m=false;m2=false;e2="2001:db8::1")",
       R"(e="2001:db8::1";v="a\u003cb\u7f8e";m=true;m2=true;e2="2001:db8::1")"},
      {"replaced text is not searched again", "__VIA_LABEL__", "1.2.3.4", "__EXPECTED_IP__", R"("__EXPECTED_IP__")",
       R"("__EXPECTED_IP__")"},
      {"quotes, backslashes and characters past U+FFFF", "__VIA_LABEL__", "1.2.3.4", "\"\\\xF0\x9F\x98\x80</script>",
       R"("\"\\\ud83d\ude00\u003c/script>")", R"("\"\\\ud83d\ude00\u003c/script>")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fill_check_page(c.page, c.expected, c.via, false), c.check_page);
    EXPECT_EQ(fill_check_page(c.page, c.expected, c.via, true), c.viewer_page);
  }
}

// An environment whose browser run ends a while after its cycle's report arrived.
class SlowRunEnv final : public BrowserCheckEnv {
 public:
  std::expected<void, settings::AppError> find_check_browser(const std::string&, std::uint16_t,
                                                             std::shared_ptr<ReportWaiter> waiter,
                                                             std::shared_ptr<const FailureCallback>) override {
    // Counted before the thread exists; if the thread counted itself, a quit could find no run
    // alive and return too early.
    waiter->run_started();
    // The thread is detached and may outlive the environment, so it captures copies of the shared
    // pointers and not `this`.
    std::thread([waiter, ended = ended] {
      // Sleeps until the cycle's report arrives or the check is ended; the 30 s only keep a
      // forgotten thread from staying for good.
      waiter->wait_until(std::chrono::steady_clock::now() + 30s);
      std::this_thread::sleep_for(400ms);
      // Set before the run is counted out, so whoever has waited for the last run to end also sees
      // the flag set.
      ended->store(true);
      waiter->run_ended();
    }).detach();
    return {};
  }
  // Each lookup is a job that finishes at once with an empty result, so the early lookups use no
  // network.
  EarlyLookups run_browser_checks(const std::optional<ProxyEndpoint>&, const std::string&, bool) override {
    auto details = [] { return DetailsResult(std::optional<json::Value>()); };
    return EarlyLookups{run_background_job("t", details), run_background_job("t", [] { return std::string(); }),
                        run_background_job("t", details),
                        run_background_job("t", [] { return Answer(json::Value(json::Array{})); }), std::nullopt};
  }
  std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
};

class FixedNeighbours final : public BrowserCheckNeighbours {
 public:
  // An empty `expected` in the returned route is what makes the check turn to `lookup_exit_geo`.
  std::expected<BrowserCheckRoute, settings::AppError> resolve_route(const json::Value&) override {
    return BrowserCheckRoute{1, "R", expected};
  }
  // A fixed, recognisable number: a successful opening has to leave exactly this one in the
  // state's `generation`.
  std::uint64_t route_generation() override { return 7; }
  std::function<void()> change_notifier() override { return [] {}; }
  std::expected<void, settings::AppError> shell_open(const std::string&) override { return {}; }
  std::expected<json::Value, std::string> lookup_exit_geo(std::uint16_t) override { return looked_up; }

  std::string expected = "1.2.3.4";
  std::expected<json::Value, std::string> looked_up = json::Value();
};

// A route without an expected exit takes the lookup's address; a failed lookup is the
// lookup's own message-kind error, not a refusal, and leaves the previous check alone.
TEST(BrowserCheck, AFailedExitLookupIsTheLookupsOwnError) {
  testing::TempDir app;
  std::filesystem::create_directories(app.path() + "/assets");
  // The temporary stream is closed at the end of this statement, so the template is fully written
  // before the check reads it.
  std::ofstream(app.path() + "/assets/leak-check.html") << "<p>__EXPECTED_IP__</p>";
  settings::ScopedAppDirOverride folder(app.path());
  // Declared after the folder and its override, and so destroyed before them: the state never
  // outlives the folder it reads from.
  BrowserCheckState state(std::make_shared<SlowRunEnv>());
  FixedNeighbours neighbours;
  neighbours.expected = "";
  neighbours.looked_up = std::unexpected(std::string("无法查询出口 IP"));
  auto opened = run_browser_check(state, neighbours, parse(R"({"inline": true})"));
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), settings::AppError::internal("无法查询出口 IP"));
  // The generation stays unset after a failed opening, so the state does not pass for one with a
  // check on the route.
  EXPECT_FALSE(state.generation);

  neighbours.looked_up = parse(R"({"ip": "2001:DB8::1"})");
  opened = run_browser_check(state, neighbours, parse(R"({"inline": true})"));
  ASSERT_TRUE(opened) << opened.error().message;
  // The address is passed on as the lookup spelled it, with its capitals; it is not rewritten to a
  // canonical form.
  EXPECT_EQ(dump(*opened->get("expected")), R"("2001:DB8::1")");
  // The opened check has a run alive on a detached thread; ending it here keeps that run from
  // going on into later tests.
  stop_browser_check_for_quit(*state.shared, 6.0);
}

TEST(BrowserCheck, TheQuitEndsTheCheckAndWaitsForItsBrowserRun) {
  testing::TempDir app;
  std::filesystem::create_directories(app.path() + "/assets");
  std::ofstream(app.path() + "/assets/leak-check.html") << "<script>const E = __EXPECTED_IP__;</script>";
  settings::ScopedAppDirOverride folder(app.path());
  auto env = std::make_shared<SlowRunEnv>();
  BrowserCheckState state(env);
  FixedNeighbours neighbours;
  auto opened = run_browser_check(state, neighbours, parse(R"({"inline": true})"));
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_EQ(state.generation, 7u);
  {
    // The page server's threads share this state, so `current` is read under the lock. The block
    // releases it before the quit below, which needs the same mutex and would otherwise deadlock.
    std::lock_guard lock(state.shared->mutex);
    ASSERT_TRUE(state.shared->current);
    EXPECT_EQ(state.shared->current->check_page, R"(<script>const E = "1.2.3.4";</script>)");
  }
  const auto started = std::chrono::steady_clock::now();
  stop_browser_check_for_quit(*state.shared, 6.0);
  // The flag is set only after the run's 400 ms of winding down, so it proves that the quit waited
  // for the run and not just for the wake-up.
  EXPECT_TRUE(env->ended->load());
  // The run begins its 400 ms sleep only once the quit wakes it, so the quit must take about that
  // long; the bound leaves 50 ms of slack.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 350ms);
  std::lock_guard lock(state.shared->mutex);
  EXPECT_FALSE(state.shared->current);
  // Both are cleared, so a late failure of the ended cycle no longer matches the current waiter
  // and is dropped.
  EXPECT_FALSE(state.shared->waiter);
}

// A template that cannot be read fails the check at once with the reader's text, after the
// previous check stopped; no page is served from empty text.
TEST(BrowserCheck, ATemplateThatCannotBeReadFailsAfterThePreviousCheckStopped) {
  // The reader's text reaches the caller unchanged. Only the vanished file has a code of its own,
  // `not_found`; the other kinds are plain I/O errors.
  const struct {
    testing::Unreadable kind;
    std::string message;
    settings::ErrorCode code;
  } cases[] = {
      {testing::Unreadable::fifo, "not a regular file", settings::ErrorCode::io_error},
      {testing::Unreadable::folder, "Is a directory (os error 21)", settings::ErrorCode::io_error},
      {testing::Unreadable::vanished, "No such file or directory (os error 2)", settings::ErrorCode::not_found},
      {testing::Unreadable::oversized, "文件过大", settings::ErrorCode::io_error},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::unreadable_name(c.kind));
    testing::TempDir app;
    std::filesystem::create_directories(app.path() + "/assets");
    const std::string file = app.path() + "/assets/leak-check.html";
    testing::make_unreadable(file, c.kind, kLeakPageTemplateLimit, "<p>__EXPECTED_IP__</p>");
    settings::ScopedAppDirOverride folder(app.path());
    BrowserCheckState state(std::make_shared<SlowRunEnv>());
    FixedNeighbours neighbours;
    // Opening a FIFO for reading normally blocks until a writer appears, so the call is also held
    // to answering at once.
    auto opened = testing::answered_at_once([&] { return run_browser_check(state, neighbours, parse("{}")); }, file);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message, c.message);
    EXPECT_EQ(opened.error().code, c.code);
    EXPECT_FALSE(state.generation);
    std::lock_guard lock(state.shared->mutex);
    // No check is left as the current one, so a viewer cannot be served a page that was never
    // filled.
    EXPECT_FALSE(state.shared->current);
  }
}

}  // namespace
}  // namespace tarvel::checks

namespace tarvel::checks {
namespace {

// Points the profile folders of the headless run at a folder of the test's own.
class ProfileFolder {
 public:
  // Changes the environment of the whole process, so no other thread should be reading or writing
  // it meanwhile. Each old value is copied before `setenv`, which may invalidate the pointer that
  // `getenv` returned.
  ProfileFolder() {
    for (const char* name : {"XDG_DATA_HOME", "TMPDIR"}) {
      const char* value = std::getenv(name);
      saved_.emplace_back(name, value == nullptr ? std::optional<std::string>() : std::string(value));
      ::setenv(name, dir_.path().c_str(), 1);
    }
  }
  ~ProfileFolder() {
    // A variable that was unset is removed again, not set to an empty string, which programs can
    // tell apart.
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  // Both variables lead to this one folder, so a profile left behind under either makes it
  // non-empty.
  bool empty() const { return std::filesystem::is_empty(dir_.path()); }

 private:
  testing::TempDir dir_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(BrowserHeadlessRun, AMissingProgramOrAnEarlyReportStartsNoBrowser) {
  ProfileFolder folder;
  std::vector<std::pair<std::string, bool>> failures;
  auto failure = std::make_shared<const FailureCallback>(
      [&failures](const std::string& message, bool timed_out) { failures.emplace_back(message, timed_out); });

  auto waiter = std::make_shared<ReportWaiter>();
  // The failure text names the program without its folder and includes the system's reason. It is
  // not a time-out, so the second argument has to be false.
  run_headless_browser_check("/nonexistent/google-chrome", "http://127.0.0.1:1/x", waiter, failure, 1);
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_TRUE(failures[0].first.starts_with("无法运行链路检测浏览器 google-chrome（")) << failures[0].first;
  EXPECT_NE(failures[0].first.find("No such file or directory"), std::string::npos) << failures[0].first;
  EXPECT_TRUE(failures[0].first.ends_with("）。"));
  EXPECT_FALSE(failures[0].second);
  EXPECT_TRUE(folder.empty());

  failures.clear();
  auto arrived = std::make_shared<ReportWaiter>();
  // The flag is set before the run begins, as when the report comes in very early. The program
  // exists this time, so an empty failure list shows that the run gave up quietly and not for want
  // of a browser.
  arrived->set_arrived();
  run_headless_browser_check("/bin/true", "http://127.0.0.1:1/x", arrived, failure, 1);
  EXPECT_TRUE(failures.empty());
  EXPECT_TRUE(folder.empty());
}

// The page address comes last, after the switches, and the route's port becomes a proxy on the
// loopback address.
TEST(BrowserHeadlessRun, ArgumentsComeInTheirOrder) {
  EXPECT_EQ(headless_browser_args("/p/tarvel-browser-x", 7890, "http://127.0.0.1:5/t", false),
            (std::vector<std::string>{"--headless=new", "--user-data-dir=/p/tarvel-browser-x",
                                      "--proxy-server=http://127.0.0.1:7890", "--no-first-run",
                                      "--no-default-browser-check", "--disable-background-networking",
                                      "http://127.0.0.1:5/t"}));
  // An elevated run adds `--no-sandbox` just before the address and leaves the earlier positions
  // alone, so the proxy is still at index 2. Port 0 is written out like any other number.
  const std::vector<std::string> elevated = headless_browser_args("/p", 0, "u", true);
  EXPECT_EQ(elevated.at(2), "--proxy-server=http://127.0.0.1:0");
  EXPECT_EQ(std::vector<std::string>(elevated.end() - 2, elevated.end()), (std::vector<std::string>{"--no-sandbox", "u"}));
}

}  // namespace
}  // namespace tarvel::checks
