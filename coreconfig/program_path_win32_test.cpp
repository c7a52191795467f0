/*
 * Pins the Windows answers of the program-name checks with literal paths. The first test puts one
 * table of texts through both the path check and the bare-name check, and the second tries the
 * ".exe" rule.
 */
#include "coreconfig/program_path.h"

#include <gtest/gtest.h>

#include <string_view>

namespace coreconfig {
namespace {

// The two answers are not opposites: "C:claude.exe" and "tools/claude.exe" are neither absolute
// nor bare, so no binding form may hold them.
TEST(ProgramPath, EitherSlashSeparatesAWindowsPath) {
  struct Case {
    std::string_view path;
    bool absolute;  // a "path" binding may name it
    bool bare;      // a "name" binding may name it
  } cases[] = {
      {R"(C:\Program Files\Claude\claude.exe)", true, false},
      {"c:/Program Files/Claude/claude.exe", true, false},
      {R"(C:/mixed\claude.exe)", true, false},
      {R"(\\server\share\claude.exe)", true, false},
      {"//server/share/claude.exe", true, false},
      {R"(\/server/share\claude.exe)", true, false},
      {R"(/\server\share/claude.exe)", true, false},
      {R"(\\?\C:\claude.exe)", true, false},
      {R"(C:claude.exe)", false, false},
      {R"(\claude.exe)", false, false},
      {"/usr/bin/claude.exe", false, false},
      {R"(tools\claude.exe)", false, false},
      {"tools/claude.exe", false, false},
      {"1:/claude.exe", false, false},
      {"C:", false, false},
      {"claude.exe", false, true},
      {"Claude Setup.exe", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(absoluteProgramPath(c.path), c.absolute);
    EXPECT_EQ(bareProgramName(c.path), c.bare);
  }
}

// The ending decides, so "claude.exe.lnk" fails and a full path passes. programFileName expects
// lower-cased text, which BindingRules prepares before it asks.
TEST(ProgramPath, OnlyExeFilesAreWindowsPrograms) {
  EXPECT_TRUE(programFileName("claude.exe"));
  EXPECT_TRUE(programFileName(R"(c:\tools\codex.exe)"));
  EXPECT_FALSE(programFileName("claude"));
  EXPECT_FALSE(programFileName("claude.exe.lnk"));
  EXPECT_TRUE(platformProgramName("Claude.exe"));
  EXPECT_FALSE(platformProgramName("claude"));
}

}  // namespace
}  // namespace coreconfig
