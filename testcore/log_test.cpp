#include "testcore/log.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

namespace tarvel::testcore {
namespace {

TEST(CoreLog, QuotesMessages) {
  struct Case {
    const char* text;
    const char* quoted;
  } cases[] = {
      {"plain", "\"plain\""},
      {"a \"b\" c", "\"a \\\"b\\\" c\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"line\nbreak\ttab\r", "\"line\\nbreak\\ttab\\r\""},
      {"\x01\x7f", "\"\\x01\\x7f\""},
      {"中文 kept", "\"中文 kept\""},
      {"bad \xff\xc3( \xed\xa0\x80", "\"bad \\xff\\xc3( \\xed\\xa0\\x80\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quote_message(c.text), c.quoted) << c.text;
}

TEST(CoreLog, LinesMatchTheReadersPattern) {
  // The pattern the desktop's log viewer and error classifier apply to core lines.
  std::regex core_line(R"re(^time="(\d{4}-\d\d-\d\d[T ]\d\d:\d\d:\d\d)[^"]*"\s+level=(\w+)\s+msg="((?:[^"\\]|\\.)*)")re");
  std::string line = format_log_line(rfc3339_now(), LogLevel::Warning, "[TCP] dial x error: \"quoted\"");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(line, m, core_line)) << line;
  EXPECT_EQ(m[2].str(), "warning");
  EXPECT_EQ(m[3].str(), "[TCP] dial x error: \\\"quoted\\\"");
  std::regex rfc3339(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{9}[+-]\d\d:\d\d$)");
  EXPECT_TRUE(std::regex_match(rfc3339_now(), rfc3339)) << rfc3339_now();
}

TEST(CoreLog, LevelFilter) {
  std::vector<std::string> lines;
  set_log_sink([&](const std::string& l) { lines.push_back(l); });
  struct Case {
    LogLevel configured;
    std::size_t kept;  // of debug, info, warning, error
  } cases[] = {{LogLevel::Debug, 4}, {LogLevel::Info, 3}, {LogLevel::Warning, 2}, {LogLevel::Error, 1}, {LogLevel::Silent, 0}};
  for (const auto& c : cases) {
    lines.clear();
    set_log_level(c.configured);
    for (auto l : {LogLevel::Debug, LogLevel::Info, LogLevel::Warning, LogLevel::Error}) log_message(l, "m");
    EXPECT_EQ(lines.size(), c.kept) << log_level_word(c.configured);
  }
  lines.clear();
  set_log_level(LogLevel::Silent);
  log_always(LogLevel::Error, "proxy 0: bad");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("level=error msg=\"proxy 0: bad\""), std::string::npos);
  set_log_sink({});
  set_log_level(LogLevel::Info);
}

TEST(CoreLog, LevelWords) {
  for (auto w : {"debug", "info", "warning", "error", "silent"}) {
    auto l = parse_log_level(w);
    ASSERT_TRUE(l) << w;
    EXPECT_EQ(log_level_word(*l), w);
  }
  EXPECT_FALSE(parse_log_level("warn"));
  EXPECT_FALSE(parse_log_level("INFO"));
}

}  // namespace
}  // namespace tarvel::testcore
