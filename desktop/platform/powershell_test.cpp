#include "desktop/platform/powershell.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/platform/process_watch.h"

namespace tarvel::platform {
namespace {

// Stands in for an interpreter: insists on PowerShell's flags and runs the command with sh.
class FakeInterpreter {
 public:
  FakeInterpreter() {
    std::string path = dir_.file("pwsh");
    std::ofstream(path) << "#!/bin/sh\n"
                           "[ \"$#\" = 4 ] && [ \"$1 $2 $3\" = '-NoProfile -NonInteractive -Command' ] || exit 9\n"
                           "exec /bin/sh -c \"$4\"\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    set_powershell_interpreter(path);
  }
  ~FakeInterpreter() { set_powershell_interpreter(std::nullopt); }

 private:
  testing::TempDir dir_;
};

TEST(RunPowershell, NoInterpreterByDefault) {
  EXPECT_EQ(default_powershell_program(), std::nullopt);
  EXPECT_EQ(powershell_program(), std::nullopt);
  EXPECT_EQ(run_powershell("printf hello"), std::nullopt);
}

TEST(RunPowershell, TextOnlyForCleanUtf8Success) {
  FakeInterpreter fake;
  struct Case {
    const char* command;
    std::optional<std::string> result;
  };
  const Case cases[] = {
      {"printf 'hello 世界'", "hello 世界"},
      {"printf '%s' 'two  spaces \"and quotes\"'", "two  spaces \"and quotes\""},
      {"echo noise >&2; printf ok", "ok"},
      {"printf ''", ""},
      {"printf 'almost'; exit 1", std::nullopt},
      {"printf '\\377'", std::nullopt},
      {"printf '\\355\\240\\200'", std::nullopt},  // an encoded surrogate
      {"printf '\\300\\200'", std::nullopt},       // an overlong zero
      {"printf '\\342\\202'", std::nullopt},       // cut short
      {"printf '\\360\\237\\230\\200'", "\xF0\x9F\x98\x80"},
  };
  for (const Case& c : cases) EXPECT_EQ(run_powershell(c.command), c.result) << c.command;
}

TEST(RunPowershell, MissingInterpreterIsNothing) {
  set_powershell_interpreter("/nonexistent/pwsh");
  EXPECT_EQ(run_powershell("printf x"), std::nullopt);
  set_powershell_interpreter(std::nullopt);
}

}  // namespace
}  // namespace tarvel::platform
