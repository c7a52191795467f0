/*
 * Checks small pieces used around a core start: stage timings as text, the spawn options of a
 * child core, the reduced settings document, and step timings as text. No core is started; the
 * tests build their input in place and compare what comes back.
 */
#include "desktop/core/lifecycle.h"

#include <gtest/gtest.h>

#include <thread>

#include "common/json/reader.h"
#include "common/text/regex.h"
#include "desktop/core/config_request.h"
#include "desktop/platform/tun_service.h"

namespace tarvel::core {
namespace {

TEST(StageTimer, EntriesDetailsAndTheTotal) {
  StageTimer timer;
  timer.finish_stage("生成配置");
  // sleep_for waits at least 15 ms, so the second stage must show 15 or more, which is what its
  // pattern accepts: 15 to 99, or three digits and up.
  std::this_thread::sleep_for(std::chrono::milliseconds(15));
  timer.finish_stage("服务启动内核", "服务内：config 12 ms");
  ASSERT_EQ(timer.entries().size(), 2u);
  EXPECT_TRUE(text::Regex::must(R"(^生成配置 \d+ ms$)").full_match(timer.entries()[0])) << timer.entries()[0];
  EXPECT_TRUE(text::Regex::must(R"(^服务启动内核 (1[5-9]|[2-9]\d|\d{3,}) ms（服务内：config 12 ms）$)").full_match(timer.entries()[1]))
      << timer.entries()[1];
  EXPECT_TRUE(text::Regex::must(R"(^生成配置 \d+ ms · 服务启动内核 \d+ ms（.*） · 合计 \d+ ms$)").full_match(timer.text()))
      << timer.text();
}

TEST(ChildCore, ConfigurationOnAPipeOutputToTheLogNoConsoleWindowEndedWithTarvel) {
  // 7 and 8 are plain numbers here and need not be open files; index 1 is standard output, index 2
  // standard error.
  sys::SpawnOptions options = child_core_spawn_options(7, 8);
  EXPECT_EQ(options.stdin_mode, sys::Stdio::Pipe);
  EXPECT_EQ(options.stdout_mode, sys::Stdio::File);
  EXPECT_EQ(options.stderr_mode, sys::Stdio::File);
  EXPECT_EQ(options.files[1], 7);
  EXPECT_EQ(options.files[2], 8);
  EXPECT_TRUE(options.kill_on_close);
  EXPECT_TRUE(options.no_window) << "a console window's closing would end the route";
}

TEST(BuildServiceSettings, UnusedNodesShrinkToServerAndPort) {
  json::Value doc = *json::parse_json_text(R"({
    "ui_preferences": {}, "nodes": {"a": {"type": "ss", "server": "h", "port": 1, "password": "p"},
                                    "b": {"type": "ss", "password": "q"}, "c": {"server": "s"}, "d": 7, "e": {"x": 1}},
    "routes": [{"name": "R", "entry": "a", "chain": ["e"]}, 5]})");
  // Node a is the route's entry and e is in its chain, so both stay whole; b, c and d shrink, with
  // null for what they lack. The route 5 is passed over.
  json::Value service = build_service_settings(doc);
  EXPECT_EQ(*service.get("nodes"), *json::parse_json_text(R"({
    "a": {"type": "ss", "server": "h", "port": 1, "password": "p"}, "b": {"server": null, "port": null},
    "c": {"server": "s", "port": null}, "d": {"server": null, "port": null}, "e": {"x": 1}})"));
  EXPECT_EQ(service.get("ui_preferences"), nullptr);
  // The input has nodes before routes; the result has routes first, so nodes does not keep its
  // place.
  EXPECT_EQ(service.as_object()[0].key, "routes");
  EXPECT_EQ(*build_service_settings(*json::parse_json_text(R"({"routes": []})")).get("nodes"), json::Value(json::Object{}));
}

TEST(FormatStepTimings, PairsOfNameAndWholeMilliseconds) {
  // Only pairs of a text and a whole number count, so 1.5 is dropped and -4 is kept. With no pair
  // left the result is nullopt, not an empty text.
  struct Case {
    const char* steps;
    std::optional<std::string> text;
  } cases[] = {
      {R"([["config", 12], ["tun", 3500]])", "config 12 ms · tun 3500 ms"},
      {R"([["x", 1.5], ["y"]])", std::nullopt},
      {R"([["z", -4]])", "z -4 ms"},
      {R"([["a", 1], "b", [2, 3], ["c", 2]])", "a 1 ms · c 2 ms"},
      {R"({"a": 1})", std::nullopt},
      {"[]", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::format_step_timings(*json::parse_json_text(c.steps)), c.text) << c.steps;
}

}  // namespace
}  // namespace tarvel::core
