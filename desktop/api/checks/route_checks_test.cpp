#include "desktop/api/checks/route_checks.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <set>
#include <string>
#include <vector>

#include "common/crypto/test_support.h"
#include "common/sync/thread_refusal_test_support.h"
#include "desktop/api/testing/stand_ins.h"
#include "desktop/settings/data_dir.h"
#include "desktop/settings/exception_events.h"
#include "desktop/settings/test_support.h"

namespace tarvel::api {
namespace {

using settings::test::parse;

// A state object on stand-ins with a recording shell, and the exception events it records.
struct Runner {
  // Declared ahead of data, which redirects the data folder to this path and is therefore undone
  // before dir is destroyed.
  crypto::testing::TempDir dir;
  settings::ScopedDataDirOverride data{dir.path()};
  std::shared_ptr<StandIns> stand_ins;
  std::shared_ptr<DesktopApi> api;
  // Guards events, because the hook is called from the check threads as well as from the joining
  // one.
  std::mutex mutex;
  std::vector<std::string> events;

  explicit Runner(std::string_view script) {
    json::Value full = parse(script);
    full.as_object().set("seed", parse(R"({"shell": true})"));
    stand_ins = std::make_shared<StandIns>(std::move(full));
    api = desktop_api_on_stand_ins(parse(R"({"nodes": {}, "routes": [{"name": "R1", "port": 7890}]})"), stand_ins);
    // Drops the calls made while the API was built, so that the tests see those of the run.
    stand_ins->take_calls();
    settings::install_exception_hook([this](std::string_view source, std::string_view reason) {
      std::lock_guard lock(mutex);
      events.push_back(std::string(source) + "/" + std::string(reason));
    });
  }
  // The hook holds this, so it is taken out before the members it writes to are destroyed.
  ~Runner() { settings::install_exception_hook({}); }

  json::Object run(const json::Value& payload, bool fingerprint, bool overview) {
    // pw-9x is the run's secret; the scripted browser error contains it to show the redaction.
    ReportContext context{{"pw-9x"}, api.get(), &payload};
    // Two members are there beforehand, and the order tests expect them ahead of the check
    // results.
    json::Object result{{"via", "R1"}, {"generation", json::Value::u64(0)}};
    run_route_checks_parallel(context, *api, payload, payload, fingerprint, overview,
                              parse(R"({"name": "R1", "port": 7890})"), result);
    return result;
  }
  // The check names of the progress events, in the order they were sent.
  std::vector<std::string> progress() {
    std::vector<std::string> names;
    for (const json::Value& call : stand_ins->take_calls()) {
      // Only page events named tarvel-check-progress are kept: args[0] is the event's name and
      // args[1] its data. The observation holds one member, whose key is the check's name.
      if (call.get("op")->as_string() != "page_event") continue;
      const json::Array& args = call.get("args")->as_array();
      if (args[0].as_string() != "tarvel-check-progress") continue;
      names.push_back(args[1].get("update")->get("observation")->as_object().begin()->key);
    }
    return names;
  }
};

std::vector<std::string> keys(const json::Object& object) {
  std::vector<std::string> out;
  for (const auto& member : object) out.push_back(member.key);
  return out;
}

// Three ways for a check to end: value is a report, error a refusal with its text, and panic a
// fault that ends the body without a result.
constexpr std::string_view kScript = R"({
  "check_reputation": {"value": {"ip": "203.0.113.7"}},
  "probe_platforms": {"panic": "boom"},
  "await_browser_report": {"error": ["refused", "密码 pw-9x 错误"]},
  "guard_status_report": {"value": {"active": true}},
  "check_exit_fingerprint": {"error": ["refused", "指纹失败"]},
  "chrome_region_check_task": {"value": {"country": "JP"}}
})";

TEST(RouteChecks, EveryCheckIsSetInStartOrderWithFailuresRedactedAndRecorded) {
  Runner runner(kScript);
  json::Object result = runner.run(parse(R"({"route": "R1", "check_id": "k"})"), true, true);
  EXPECT_EQ(keys(result), (std::vector<std::string>{"via", "generation", "ip", "platform", "browser", "guard",
                                                    "fingerprint", "region"}));
  EXPECT_EQ(*result.find("ip"), parse(R"({"ip": "203.0.113.7"})"));
  // The scripted "boom" does not reach the result; the joining thread puts in the fixed text for
  // an abnormal end.
  EXPECT_EQ(*result.find("platform"), parse(R"({"error": "检测线程异常退出。"})"));
  EXPECT_EQ(*result.find("browser"), parse(R"({"error": "密码 <已隐藏> 错误"})"));
  EXPECT_EQ(result.find("guard")->get("active")->as_bool(), true);
  EXPECT_EQ(*result.find("fingerprint"), parse(R"({"error": "指纹失败"})"));
  EXPECT_EQ(*result.find("region"), parse(R"({"country": "JP"})"));
  std::vector<std::string> sent = runner.progress();
  // Threads send as they finish, so the names are compared without order; a multiset still shows a
  // check that was reported twice.
  EXPECT_EQ(std::multiset<std::string>(sent.begin(), sent.end()),
            (std::multiset<std::string>{"ip", "platform", "browser", "guard", "fingerprint", "region"}));
  // Three of the six checks fail and leave one event each; ip, guard and region succeed and leave
  // none.
  EXPECT_EQ(std::multiset<std::string>(runner.events.begin(), runner.events.end()),
            (std::multiset<std::string>{"check.platform/check_failed", "check.browser/check_failed",
                                        "check.fingerprint/check_failed"}));
}

// The guard check tells the page of the new guard report before it reports the check, so
// the page's system_guard follows at once.
TEST(RouteChecks, TheGuardCheckAnnouncesTheFreshReportFirst) {
  Runner runner(kScript);
  runner.run(parse(R"({"route": "R1", "check_id": "k"})"), false, false);
  std::vector<std::string> sent;
  for (const json::Value& call : runner.stand_ins->take_calls()) {
    if (call.get("op")->as_string() != "page_event") continue;
    const json::Array& args = call.get("args")->as_array();
    if (args[0].as_string() == "tarvel-changed") sent.push_back("changed");
    if (args[0].as_string() != "tarvel-check-progress") continue;
    const std::string& name = args[1].get("update")->get("observation")->as_object().begin()->key;
    // The other checks' progress is left out because it may fall anywhere around these two events.
    if (name == "guard") sent.push_back(name);
  }
  EXPECT_EQ(sent, (std::vector<std::string>{"changed", "guard"}));
}

TEST(RouteChecks, OffTheOverviewRouteTheRegionIsSkippedFirstAndWithoutACheckIdNothingIsSent) {
  for (bool with_id : {true, false}) {
    Runner runner(kScript);
    json::Value payload = with_id ? parse(R"({"route": "R1", "check_id": "k"})") : parse(R"({"route": "R1"})");
    json::Object result = runner.run(payload, false, false);
    EXPECT_EQ(keys(result), (std::vector<std::string>{"via", "generation", "region", "ip", "platform", "browser",
                                                      "guard"}));
    EXPECT_EQ(*result.find("region"), parse(R"({"skipped": "Chrome 地区跟随总览所选链路。"})"));
    std::vector<std::string> sent = runner.progress();
    if (with_id) {
      // region, ip, platform, browser and guard make five; region is in front since it is reported
      // before a thread is started.
      ASSERT_EQ(sent.size(), 5u);
      EXPECT_EQ(sent.front(), "region");
    } else {
      // Without a check_id the result is still complete; just the progress events are absent.
      EXPECT_TRUE(sent.empty());
    }
  }
}

#if !defined(_WIN32) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// A check thread the system will not start ends the run itself with the system's reason:
// no check is reported as failed, and nothing past the skipped region is filled in.
TEST(RouteChecks, ARefusedCheckThreadEndsTheRunWithTheSystemsReason) {
  Runner runner(kScript);
  json::Value payload = parse(R"({"route": "R1", "check_id": "k"})");
  std::string got = sync::testing::in_child_refusing_threads([&] {
    ReportContext context{{"pw-9x"}, runner.api.get(), &payload};
    json::Object result{{"via", "R1"}};
    std::string ended = "returned";
    try {
      // Fingerprint on and overview route off: the skipped region is set, then the first spawn is
      // refused.
      run_route_checks_parallel(context, *runner.api, payload, payload, true, false,
                                parse(R"({"name": "R1", "port": 7890})"), result);
    } catch (const std::runtime_error& error) {
      ended = std::string("threw: ") + error.what();
    }
    std::string members;
    for (const std::string& key : keys(result)) members += " " + key;
    return ended + " |" + members + " | events " + std::to_string(runner.events.size());
  });
  // via was there from the start and region was skipped; ip and the rest are absent. No exception
  // event is recorded either, as the scripted failures need a running thread to happen.
  EXPECT_EQ(got, std::string("threw: ") + std::strerror(EAGAIN) + " | via region | events 0");
}
#endif

}  // namespace
}  // namespace tarvel::api
