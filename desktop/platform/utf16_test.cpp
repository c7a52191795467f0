#include "desktop/platform/utf16.h"

#include <gtest/gtest.h>

#include "desktop/platform/powershell.h"

namespace tarvel::platform {
namespace {

TEST(Utf16, LengthsBytesAndTheEncodedCommand) {
  struct Case {
    const char* text;
    std::size_t units;
    std::vector<std::uint8_t> bytes;
  };
  const Case cases[] = {
      {"", 0, {}},
      {"a", 1, {0x61, 0}},
      {"中", 1, {0x2d, 0x4e}},
      {"😀", 2, {0x3d, 0xd8, 0x00, 0xde}},
      {"\xff", 1, {0xfd, 0xff}},  // not UTF-8: U+FFFD
  };
  for (const Case& c : cases) {
    EXPECT_EQ(utf16_length(c.text), c.units) << c.text;
    EXPECT_EQ(utf16le_bytes(c.text), c.bytes) << c.text;
  }
  EXPECT_EQ(elevated_powershell_parameters("exit 7"), "-NoLogo -NoProfile -NonInteractive -EncodedCommand ZQB4AGkAdAAgADcA");
}

}  // namespace
}  // namespace tarvel::platform
