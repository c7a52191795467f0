/*
 * Checks the self check from two sides: page_is_complete against small asset tables built in
 * memory, and the written report against folders staged on disk. SelfCheckRun redirects the
 * application folder and data protection for each test, so the results depend on what the test
 * stages and not on the machine. The report is compared as exact text, so member order and spacing
 * count as behavior.
 */
#include "desktop/shell/self_check.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/crypto/test_support.h"
#include "common/json/py_text.h"
#include "desktop/settings/app_dir.h"
#include "desktop/settings/store_test_support.h"
#include "desktop/shell/page_test_support.h"
#include "tarvel/build_values.h"

namespace tarvel::shell {

// The signature must stay the same as that of the definition this test links with.
std::span<const EmbeddedAsset> test_page_assets();

namespace {

using testing::TestEntries;

// One row entry of a page; bytes is a std::string, so it can hold text that is not valid UTF-8.
struct PageFile {
  const char* path;
  std::string bytes;
};

TEST(SelfCheck, PageIsCompleteWhenItsScriptCarriesTheBuildAndEveryFileIsThere) {
  // Taken from the build values, so the rows keep matching when the build id changes.
  const std::string id = build_values::expected_ui;
  // Names its three files in three spellings, "/assets/", "./assets/" and "assets/", and all of
  // them must resolve to the same kind of table path, such as assets/a.js.
  const std::string index =
      R"(<script type="module" src="/assets/a.js"></script><link href="./assets/s.css"><link href="assets/i.svg">)";
  // Two things decide a row: every named file under assets/ exists, and a named script contains
  // the id. With the id only in assets/b.js the page is incomplete, because the index names a.js
  // alone, whose bytes are empty. A style sheet that carries the id does not count either.
  const struct {
    const char* name;
    std::vector<PageFile> files;
    bool complete;
  } cases[] = {
      {"all there", {{"index.html", index}, {"assets/a.js", "x=\"" + id + "\""}, {"assets/s.css", ""}, {"assets/i.svg", ""}}, true},
      {"no index", {{"assets/a.js", id}, {"assets/s.css", ""}, {"assets/i.svg", ""}}, false},
      {"style missing", {{"index.html", index}, {"assets/a.js", id}, {"assets/i.svg", ""}}, false},
      {"script without the build", {{"index.html", index}, {"assets/a.js", "4491821f3"}, {"assets/s.css", ""}, {"assets/i.svg", ""}}, false},
      {"build only in a file that is not named", {{"index.html", index}, {"assets/a.js", ""}, {"assets/b.js", id},
        {"assets/s.css", ""}, {"assets/i.svg", ""}}, false},
      {"a later script carries the build",
       {{"index.html", R"(<script src="assets/m.js"></script><script src="assets/a.js"></script>)"},
        {"assets/m.js", "vendor"}, {"assets/a.js", id}}, true},
      {"first script missing, a later one found, the missing one still counts",
       {{"index.html", R"(<script src="assets/gone.js"></script><script src="assets/a.js"></script>)"}, {"assets/a.js", id}},
       false},
      {"only a style sheet named", {{"index.html", R"(<link href="assets/s.css">)"}, {"assets/s.css", id}}, false},
      {"references outside assets/ are not counted",
       {{"index.html", R"(<script src="assets/a.js"></script><img src="img/x.png"><link href="../assets/s.css">)"},
        {"assets/a.js", id}}, true},
      {"invalid UTF-8 around the references",
       {{"index.html", "\xff\xfe<script src=\"assets/a.js\"></script>\xc3"}, {"assets/a.js", "\x80" + id}}, true},
  };
  for (const auto& c : cases) {
    // Declared before the table, so the entries are destroyed after it.
    TestEntries page;
    for (const PageFile& f : c.files) page.add(f.path, f.bytes);
    auto table = AssetTable::build(page.entries());
    // Stops the test here, since the next line dereferences the table.
    ASSERT_TRUE(table.has_value()) << c.name;
    EXPECT_EQ(page_is_complete(*table, id), c.complete) << c.name;
  }
}

// Member order matters: the folder and the fake protection are built before the overrides that
// take them, and are destroyed after them.
class SelfCheckRun : public ::testing::Test {
 protected:
  // A single byte is enough content for the report to count a piece as present. The stream is a
  // temporary, so the file is closed before the check runs.
  void stage(const std::string& relative) {
    std::filesystem::path file = app_.path() / relative;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << "x";
  }
  // Binary mode keeps the comparison byte for byte; a file that cannot be opened reads as an empty
  // string.
  std::string read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  crypto::testing::TempDir app_;
  crypto::testing::TempDir out_;
  settings::ScopedAppDirOverride app_dir_{app_.path()};
  settings::test::FakeProtection protection_;
  settings::ScopedDataProtectionOverride use_protection_{protection_};
};

TEST_F(SelfCheckRun, ReportsEachPieceInItsOrderAsOneLine) {
  // The rows share one application folder, so the one with nothing staged must come first; files
  // from a row stay for those after it.
  const struct {
    std::vector<std::string> staged;
    // The version is spelled out here, so this text has to change together with the version of the
    // build.
    const char* report;
  } cases[] = {
      {{}, R"({"version": "0.15.45", "ui": true, "core": false, "leak_page": false, "probe": false, "dpapi": true, "tls": true})"},
      {{"core/mihomo", "assets/leak-check.html", "bin/tarvel-probe-linux-amd64"},
       R"({"version": "0.15.45", "ui": true, "core": true, "leak_page": true, "probe": true, "dpapi": true, "tls": true})"},
  };
  for (const auto& c : cases) {
    for (const std::string& s : c.staged) stage(s);
    std::filesystem::path report = out_.path() / "report.json";
    ASSERT_TRUE(run_self_check(report, test_page_assets()).has_value());
    EXPECT_EQ(read(report), c.report);
  }
  // Replaces an existing report.
  std::ofstream(out_.path() / "old.json") << std::string(500, 'z');
  // The 500 old bytes are longer than the report, so a write that did not truncate would leave a
  // tail of z. The files staged above are still there, which is why both reports must be equal.
  ASSERT_TRUE(run_self_check(out_.path() / "old.json", test_page_assets()).has_value());
  EXPECT_EQ(read(out_.path() / "old.json"), read(out_.path() / "report.json"));
}

TEST_F(SelfCheckRun, EmptyPageIsNotComplete) {
  // A page with no assets is a false member in the report, not an error of the check.
  auto report = self_check_report({});
  ASSERT_TRUE(report.has_value());
  EXPECT_FALSE(report->as_object().find("ui")->as_bool());
}

TEST_F(SelfCheckRun, FailuresWriteNothing) {
  protection_.refuse = true;  // before a protection is cached
  auto refused = run_self_check(out_.path() / "report.json", test_page_assets());
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().find("保护被拒绝"), std::string::npos) << refused.error();
  EXPECT_FALSE(std::filesystem::exists(out_.path() / "report.json"));

  // With the refusal lifted, the next failure can only come from the destination.
  protection_.refuse = false;
  std::filesystem::path missing_folder = out_.path() / "missing" / "report.json";
  auto written = run_self_check(missing_folder, test_page_assets());
  ASSERT_FALSE(written.has_value());
  EXPECT_NE(written.error().find(missing_folder.string()), std::string::npos) << written.error();
  // The folder must not be created on the way to a failed write.
  EXPECT_FALSE(std::filesystem::exists(missing_folder.parent_path()));
}

}  // namespace
}  // namespace tarvel::shell
