/*
 * Runs verify_recovery against scripted backends and checks the returned text together with the
 * log record it leaves. A table of cases pairs a backend state with settings and the expected
 * text. One sink collects the records for the whole loop, and the list is emptied before each call
 * so that a case sees only its own.
 */
#include "desktop/api/checks/recovery_check.h"

#include <gtest/gtest.h>

#include <vector>

#include "common/log/log.h"
#include "desktop/api/state/desktop_api.h"
#include "desktop/api/testing/stand_ins.h"
#include "desktop/settings/test_support.h"

namespace tarvel::api {
namespace {

using settings::test::parse;

TEST(RecoveryCheck, FirstProblemInOrderThenTheAllClear) {
  struct Case {
    const char* engine;
    const char* settings;
    const char* text;
  };
  const std::string routes = R"("routes": [{"name": "A", "port": 7890}], "system_proxy_route": "A")";
  const Case cases[] = {
      // A stopped core, whatever else is wrong.
      {R"({"core_running": false})", R"({"app_capture": true, "system_guard_enabled": true})",
       "恢复后内核已停止，请检查运行日志。"},
      // The proxy pointing elsewhere comes before missing capture.
      {R"({"core_running": true, "system_proxy": "10.0.0.1:80"})", "{PROXY, \"app_capture\": true}",
       "内核已启动，但系统代理未指向预期端口，请检查系统代理。"},
      {R"({"core_running": true, "system_proxy": "127.0.0.1:7890"})", "{PROXY, \"app_capture\": true}",
       "内核已启动，但应用接管尚未恢复，请检查 TUN 状态。"},
      // Only the JSON value true counts; the proxy off skips the port test.
      {R"({"core_running": true, "system_proxy": ""})", R"({"app_capture": 1, "system_guard_enabled": "true"})",
       "内核已恢复，正在重新核验链路。"},
      {R"({"core_running": true, "app_binding_active": true})", R"({"app_capture": true, "system_guard_enabled": true})",
       "内核已启动，但系统熔断会话未恢复，请检查服务状态。"},
      {R"({"core_running": true, "system_proxy": "127.0.0.1:7890"})", "{PROXY}", "内核已恢复，正在重新核验链路。"},
  };
  std::vector<log::Record> lines;
  auto previous = log::set_sink([&](const log::Record& record) { lines.push_back(record); });
  for (const Case& c : cases) {
    std::string settings = c.settings;
    if (auto at = settings.find("PROXY"); at != std::string::npos) {
      settings.replace(at, 5, routes + R"(, "system_proxy_enabled": true)");
    }
    auto stand_ins = std::make_shared<StandIns>(parse(std::string(R"({"seed": {"engine": )") + c.engine + "}}"));
    auto api = desktop_api_on_stand_ins(parse(settings), stand_ins);
    // Building the API may log too, and such lines must not count towards the one record expected
    // below.
    lines.clear();
    EXPECT_EQ(verify_recovery(*api, parse(settings)), c.text) << c.engine << " " << settings;
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].target, "tarvel.timeline");
    // The all-clear is the one outcome whose logged text differs from the returned one.
    bool clear = std::string_view(c.text) == "内核已恢复，正在重新核验链路。";
    EXPECT_EQ(lines[0].level, clear ? log::Level::Info : log::Level::Warning);
    EXPECT_EQ(lines[0].message, clear ? "代理状态已复核，等待出口复检" : c.text);
  }
  // The sink refers to the local lines, so it must be replaced before the test returns.
  log::set_sink(previous);
}

}  // namespace
}  // namespace tarvel::api
