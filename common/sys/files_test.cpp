// What replacing a file does alike on every system.
#include "common/sys/files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "common/sys/process.h"

namespace tarvel::sys {
namespace {

namespace fs = std::filesystem;

// The process id and a random number keep parallel runs apart. Removal takes an error code, so a
// file that cannot be deleted does not throw from the destructor.
struct Folder {
  Folder() {
    std::string name = "tarvel-files-" + std::to_string(current_process_id()) + "-" + std::to_string(std::random_device{}());
    path = (fs::temp_directory_path() / name).string();
    fs::create_directories(path);
  }
  ~Folder() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
  std::string path;
};

std::string slurp(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Tries one failure before the temporary file exists and one at the move. The first names the
// temporary file, the second carries no path.
TEST(ReplaceFile, AFailureNamesItsStepAndThePathItConcerns) {
  Folder f;
  fs::create_directory(f.path + "/busy");
  fs::create_directory(f.path + "/busy/inside");
  struct Case {
    std::string target;
    ReplaceStep step;
    std::string path_start;  // of the path the failure names; empty: it names none
  } cases[] = {
      {f.path + "/missing/file", ReplaceStep::create_temp, f.path + "/missing/.w-"},
      {f.path + "/busy", ReplaceStep::rename, ""},
  };
  for (const Case& c : cases) {
    auto r = replace_file_reporting(c.target, "x", {.temp_prefix = ".w-", .temp_suffix = ".part"});
    ASSERT_FALSE(r) << c.target;
    EXPECT_EQ(r.error().step, c.step) << c.target;
    EXPECT_EQ(r.error().path.substr(0, c.path_start.size()), c.path_start) << c.target;
    if (!c.path_start.empty()) {
      // Six random characters stand between the prefix and the five of ".part".
      EXPECT_EQ(r.error().path.size(), c.path_start.size() + 6 + 5) << r.error().path;
      EXPECT_TRUE(r.error().path.ends_with(".part")) << r.error().path;
    } else {
      // The prefix comparison above holds for any path when path_start is empty, so emptiness is
      // checked separately.
      EXPECT_EQ(r.error().path, "");
    }
  }
  // The temporary file carries the prefix and suffix and is gone once the target is in place.
  ASSERT_TRUE(replace_file_reporting(f.path + "/ok", "y", {.temp_prefix = ".w-", .temp_suffix = ".part"}));
  EXPECT_EQ(slurp(f.path + "/ok"), "y");
  // The two entries are "busy" and "ok"; a temporary file left by either the failed move or the
  // success would make three.
  EXPECT_EQ(std::distance(fs::directory_iterator(f.path), fs::directory_iterator()), 2);
}

// With temp_name the name is known beforehand, so a leftover from an earlier run is met again and
// must not show through.
TEST(ReplaceFile, ANamedTemporaryFileIsEmptiedFirstAndStaysWhenTheMoveFails) {
  Folder f;
  const ReplaceOptions named{.temp_name = "target.tmp"};
  // A leftover longer than the new content is emptied before the write.
  std::ofstream(f.path + "/target.tmp", std::ios::binary) << std::string(100, 'o');
  ASSERT_TRUE(replace_file_reporting(f.path + "/target", "new", named));
  EXPECT_EQ(slurp(f.path + "/target"), "new");
  EXPECT_FALSE(fs::exists(f.path + "/target.tmp"));

  fs::create_directories(f.path + "/busy/inside");
  // The move fails on a folder that is not empty, and the new content can still be fetched from
  // "busy.tmp".
  auto moved = replace_file_reporting(f.path + "/busy", "held", {.temp_name = "busy.tmp"});
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().step, ReplaceStep::rename);
  EXPECT_EQ(slurp(f.path + "/busy.tmp"), "held");
  EXPECT_TRUE(fs::is_directory(f.path + "/busy/inside"));

  auto missing = replace_file_reporting(f.path + "/missing/target", "x", named);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().step, ReplaceStep::create_temp);
  // The whole path can be compared, as a named file has no random part.
  EXPECT_EQ(missing.error().path, f.path + "/missing/target.tmp");
}

}  // namespace
}  // namespace tarvel::sys
