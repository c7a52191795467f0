#include "desktop/core/log_viewer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/json/reader.h"
#include "desktop/settings/data_dir.h"
#include "tests/helpers/child_process.h"

namespace tarvel::core {
namespace {

namespace fs = std::filesystem;

json::Value parse(std::string_view text) { return *json::parse_json_text(text); }

class LogViewer : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(logs()); }
  fs::path logs() const { return fs::path(dir_.path()) / "logs"; }
  testing::TempDir dir_;
  settings::ScopedDataDirOverride data_{dir_.path()};
  LogRedactor redactor_ = build_log_redactor(stand_in_redaction_rules(),
                                             parse(R"({"nodes": {"n": {"password": "s3cr3t-pass", "psk": "abc"}}})"));
};

TEST_F(LogViewer, CoreAndApplicationLines) {
  std::ofstream(logs() / "core.log", std::ios::binary)
      << "time=\"2025-03-01T08:15:30.123456+08:00\" level=warn msg=\"a \\\"quoted\\\" \\\\ path\"\n"
      << "   \n"
      << "continued line\n"
      << "time=\"2025-03-01T08:15:31Z\" level=panic msg=\"dial with s3cr3t-pass and abc, not abcd\"\n"
      << "time=\"2025-03-01T08:15:32Z\" level=trace msg=\"tarvel.exit_guard: 线路 x\"\n";
  auto core = read_logs("core", redactor_);
  ASSERT_TRUE(core);
  EXPECT_EQ(*core, parse(R"({"source": "core", "lines": [
      {"time": "2025-03-01 08:15:30", "level": "warning", "text": "a \"quoted\" \\ path"},
      {"time": "", "level": "warning", "text": "continued line"},
      {"time": "2025-03-01 08:15:31", "level": "error", "text": "dial with <已隐藏> and <已隐藏>, not abcd"},
      {"time": "2025-03-01 08:15:32", "level": "info", "text": "tarvel.exit_guard: 链路 x"}], "missing": false})"));

  std::ofstream(logs() / "tarvel.log", std::ios::binary)
      << "2025-03-01 08:15:30,123 CRITICAL tarvel.engine: boom\r\n"
      << "-----BEGIN PRIVATE KEY-----\r\nMIIE\r\n-----END PRIVATE KEY-----\r\n"
      << "2025-03-01 08:15:31,000 INFO tarvel.exit_guard: 链路 R1：报警：出口变了\r\n";
  auto app = read_logs("app", redactor_);
  ASSERT_TRUE(app);
  EXPECT_EQ(*app, parse(R"({"source": "app", "lines": [
      {"time": "2025-03-01 08:15:30", "level": "error", "text": "tarvel.engine: boom"},
      {"time": "", "level": "error", "text": "<已隐藏私钥>"},
      {"time": "2025-03-01 08:15:31", "level": "warning", "text": "tarvel.exit_guard: 链路 R1：报警：出口变了"}],
      "missing": false})"));

  fs::remove(logs() / "core.log");
  EXPECT_EQ(*read_logs("core", redactor_), parse(R"({"source": "core", "lines": [], "missing": true})"));
  EXPECT_EQ(read_logs("Core", redactor_).error(), AppError::refused("未知的日志来源。"));
  EXPECT_EQ(*logs_query(parse("{\"source\": 5}"), redactor_), parse(R"({"source": "core", "lines": [], "missing": true})"));
}

TEST_F(LogViewer, TheTailIsTheLastThreeHundredLinesOfTheLastBytes) {
  {
    std::ofstream out(logs() / "core.log", std::ios::binary);
    for (int i = 0; i < 400; ++i) out << "time=\"2025-03-01 08:15:30\" level=info msg=\"line " << i << "\"\n";
  }
  auto tail = read_logs("core", redactor_);
  ASSERT_TRUE(tail);
  const json::Array& lines = tail->get("lines")->as_array();
  ASSERT_EQ(lines.size(), 300u);
  EXPECT_EQ(*lines.front().get("text"), json::Value("line 100"));
  EXPECT_EQ(*lines.back().get("text"), json::Value("line 399"));
}

TEST_F(LogViewer, EventsAroundAMoment) {
  auto at_text = local_time_text(1740816930);
  ASSERT_TRUE(at_text);
  auto around = [&](std::int64_t delta) { return *local_time_text(1740816930 + delta); };
  std::ofstream(logs() / "tarvel.log.2", std::ios::binary) << around(-100) << ",1 INFO tarvel.engine: old\n";
  std::ofstream(logs() / "tarvel.log", std::ios::binary)
      << around(-400) << ",1 INFO tarvel.engine: too early\n"
      << around(0) << ",1 INFO tarvel.checks: other category\n"
      << around(10) << ",1 WARNING tarvel.timeline: switched\n"
      << around(299) << ",1 INFO tarvel.shell: 上次 Tarvel 未正常退出\n";
  auto events = logs_query(parse(R"({"source": "events", "at": 1740816930})"), redactor_);
  ASSERT_TRUE(events);
  std::vector<std::string> texts;
  for (const auto& line : events->get("lines")->as_array()) texts.push_back(line.get("text")->as_string());
  EXPECT_EQ(texts, (std::vector<std::string>{"tarvel.engine: old", "tarvel.timeline: switched",
                                             "tarvel.shell: 上次 Tarvel 未正常退出"}));
  EXPECT_EQ(logs_query(parse(R"({"source": "events", "at": 100000000000000000})"), redactor_).error(),
            AppError::refused("无效的回溯时间。"));
  // Past the signed range the moment is the current one: the old lines are out of reach.
  for (const char* at : {"9223372036854775808", "18446744073709551615"}) {
    auto now = logs_query(parse(std::string(R"({"source": "events", "at": )") + at + "}"), redactor_);
    ASSERT_TRUE(now) << at;
    EXPECT_TRUE(now->get("lines")->as_array().empty()) << at;
  }
}

}  // namespace
}  // namespace tarvel::core
