#include "service/warnings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/text/regex.h"
#include "service/test_support.h"

namespace service {
namespace {

namespace fs = std::filesystem;

using testing::slurp;

TEST(ServiceWarnings, TimedLinesRotatedPastOneMebibyte) {
  testing::TempFolder folder("warnings");
  const fs::path dir = folder.path;
  setWarningFolder(dir.string());
  logServiceWarning("第一条");
  const fs::path log = dir / "warnings.log";
  auto line = tarvel::text::Regex::must(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d) 第一条\n$)");
  EXPECT_TRUE(line.full_match(slurp(log))) << slurp(log);
  struct stat st{};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::string big(1024 * 1024 + 1, 'x');
  std::ofstream(log, std::ios::binary | std::ios::trunc) << big;
  logServiceWarning("第二条");
  EXPECT_EQ(slurp(dir / "warnings.prev.log"), big);
  EXPECT_TRUE(slurp(log).ends_with(" 第二条\n"));
  EXPECT_EQ(slurp(log).find('x'), std::string::npos);
  setWarningFolder("");
}

}  // namespace
}  // namespace service
