/*
 * Checks the size limit, the kinds of file accepted and the UTF-8 requirement of the configuration
 * reader, using files made in a temporary directory.
 */
#include "desktop/import/dns_guard.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "tests/helpers/child_process.h"

namespace tarvel::imports {
namespace {

TEST(DnsGuard, ReadsOnlyARegularFileOfAtMostThirtyTwoMebibytes) {
  tarvel::testing::TempDir dir;
  const struct {
    std::size_t size;
    // The sizes sit on both sides of the limit, and the empty file shows that no content is still
    // a successful read.
    bool accepted;
  } cases[] = {{kGuardedConfigLimit, true}, {kGuardedConfigLimit + 1, false}, {0, true}};
  for (const auto& c : cases) {
    std::string path = dir.path() + "/config-" + std::to_string(c.size) + ".yaml";
    std::ofstream(path, std::ios::binary) << std::string(c.size, 'a');
    auto text = read_guarded_config(path);
    ASSERT_EQ(text.has_value(), c.accepted) << c.size;
    if (text) {
      EXPECT_EQ(text->size(), c.size);
    } else {
      EXPECT_EQ(text.error().message, kConfigTooLarge);
    }
  }
  std::string fifo = dir.path() + "/fifo.yaml";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(read_guarded_config(fifo));  // refused at once, not waited on
  // A device that never reaches an end must be refused as well.
  EXPECT_FALSE(read_guarded_config("/dev/zero"));
  std::string bad = dir.path() + "/bad.yaml";
  std::ofstream(bad, std::ios::binary) << "a: \xFF\n";
  auto decoded = read_guarded_config(bad);
  ASSERT_FALSE(decoded);
  // The bad byte follows "a", ":" and a space, so its position counted from zero is 3.
  EXPECT_EQ(decoded.error().message, "'utf-8' codec can't decode byte at position 3: invalid utf-8");
}

}  // namespace
}  // namespace tarvel::imports
