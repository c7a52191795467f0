/*
 * Checks both ways of producing a diagnostics bundle, in memory and as a file, against a throwaway
 * data directory. The fixture makes a fresh folder, redirects the settings' data directory to it
 * and undoes both after each test. The tests that need logs write them before they build or
 * export, because the bundle takes its log tails from that folder.
 */
#include "desktop/diagnostics/bundle.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "desktop/settings/data_dir.h"

namespace tarvel::diagnostics {
namespace {

namespace fs = std::filesystem;

class Bundle : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/bundle-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    folder_ = pattern;
    fs::create_directories(folder_ / "logs");
    override_.emplace(folder_);
  }
  void TearDown() override {
    // The redirection ends before the folder is deleted, so the data directory never points at a
    // path that is gone.
    override_.reset();
    fs::remove_all(folder_);
  }
  // Bytes deflate cannot shrink, so the archive grows with every log.
  void write_noise_log(const std::string& name, std::size_t lines, unsigned seed) {
    // A fixed seed gives the same bytes on every run. The characters run from '!' (33) to 'z'
    // (122), so none is a line feed and the log has exactly the requested number of lines.
    std::mt19937 random(seed);
    std::ofstream out(folder_ / "logs" / name, std::ios::binary);
    for (std::size_t i = 0; i < lines; ++i) {
      std::string line;
      for (int j = 0; j < 1200; ++j) line += static_cast<char>('!' + random() % 90);
      out << line << "\n";
    }
  }

  fs::path folder_;
  std::optional<settings::ScopedDataDirOverride> override_;
};

// Each log is 200 × 1,201 = 240,200 bytes, within both tail limits (200 lines, 256,000 bytes), so
// none is cut before compression.
TEST_F(Bundle, TheUploadRefusesAnArchiveOverTwoMebibytesAndTheExportDoesNot) {
  // Fourteen logs of 200 lines of 1,200 random printable bytes, which deflate shrinks by
  // less than a fifth: more than 2.6 MB in all.
  for (unsigned i = 0; i < 14; ++i) write_noise_log(fmt::format("n{}.log", i), 200, i);
  json::Value settings = json::Object{{"routes", json::Array{}}};
  auto built = build_diagnostics_zip(settings);
  ASSERT_FALSE(built.has_value());
  EXPECT_EQ(built.error(), settings::AppError::refused("诊断包超过 2 MiB，请改用导出诊断包。"));

  auto exported = export_diagnostics(folder_ / "out.zip", settings);
  ASSERT_TRUE(exported.has_value()) << exported.error().message;
  EXPECT_GT(fs::file_size(folder_ / "out.zip"), kUploadZipLimit);
}

TEST_F(Bundle, AnArchiveWithinTheLimitIsWholeAndItsFailureKeepsTheMembersBefore) {
  write_noise_log("small.log", 10, 1);
  auto built = build_diagnostics_zip(json::Object{{"routes", json::Array{}}});
  ASSERT_TRUE(built.has_value()) << built.error().message;
  // The end record closes the archive: its signature sits 22 bytes before the end.
  ASSERT_GT(built->size(), 22u);
  EXPECT_EQ(built->substr(built->size() - 22, 4), std::string("PK\x05\x06", 4));

  // A text in place of a route object has no port; the caller gets the error instead of bytes.
  auto failed = build_diagnostics_zip(json::Object{{"routes", json::Array{json::Value("no object")}}});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), settings::AppError::internal("KeyError: 'port'"));
}

TEST_F(Bundle, AnExportToAFolderThatDoesNotExistFailsWithItsIoError) {
  auto exported = export_diagnostics(folder_ / "missing" / "out.zip", json::Object{});
  ASSERT_FALSE(exported.has_value());
  EXPECT_EQ(exported.error().code, settings::ErrorCode::not_found);
}

}  // namespace
}  // namespace tarvel::diagnostics
