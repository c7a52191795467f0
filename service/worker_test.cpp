#include "service/worker.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/text/base64.h"

namespace service {
namespace {

namespace fs = std::filesystem;

TEST(WorkerLog, ChunksFromTheOffset) {
  fs::path dir = fs::temp_directory_path() / ("tarvel-worker-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  worker w(resources{}, dir.string());
  EXPECT_EQ(w.logData(0).value(), "");  // no log yet
  auto negative = w.logData(-1);
  ASSERT_FALSE(negative);
  EXPECT_EQ(negative.error().message, "无效的日志位置");

  std::string text(70000, 'x');
  text[65536] = 'y';
  std::ofstream(dir / "core.log", std::ios::binary) << text;
  struct Case {
    std::int64_t offset;
    std::string want;
  } cases[] = {
      {0, text.substr(0, 65536)}, {65536, text.substr(65536)}, {69999, "x"}, {70000, ""}, {1 << 30, ""}};
  for (const Case& c : cases) {
    EXPECT_EQ(w.logData(c.offset).value(), tarvel::text::base64_encode(c.want)) << c.offset;
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace service
