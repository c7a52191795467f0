#include "common/log/log.h"

#include <gtest/gtest.h>

#include <vector>

namespace tarvel::log {
namespace {

TEST(Log, TargetText) {
  struct Case {
    const char* target;
    const char* text;
  };
  const Case cases[] = {
      {"tarvel_lib", "tarvel"},
      {"tarvel_lib::core::settings_store", "tarvel.core.settings_store"},
      {"tarvel.engine", "tarvel.engine"},
      {"tarvel", "tarvel"},
      {"other::mod", "other.mod"},
      {"tarvel_libx::a", "tarvel_libx.a"},
  };
  for (const Case& c : cases) EXPECT_EQ(target_text(c.target), c.text) << c.target;
}

TEST(Log, LineLayoutNormalisesLineEnds) {
  Record r{Level::Warning, "tarvel_lib::shell", "one\r\ntwo\nthree\rfour", {2026, 3, 4, 5, 6, 7, 89}};
  EXPECT_EQ(format_line(r), "2026-03-04 05:06:07,089 WARNING tarvel.shell: one\r\ntwo\r\nthree\rfour\r\n");
}

TEST(Log, SinkReceivesInfoAndAboveOnly) {
  std::vector<Record> seen;
  Sink old = set_sink([&](const Record& r) { seen.push_back(r); });
  write(Level::Debug, "t", "dropped");
  write(Level::Trace, "t", "dropped");
  info("tarvel.engine", "kept");
  error("tarvel", "also kept");
  set_sink(old);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].message, "kept");
  EXPECT_EQ(level_name(seen[1].level), "ERROR");
}

}  // namespace
}  // namespace tarvel::log
