// The packed tables hold exactly the files of their page folders, byte for byte.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "desktop/shell/asset_table.h"
#include "desktop/shell/mime_type.h"

namespace tarvel::shell {

// Declared outside the unnamed namespace, since inside it the name would mean a separate function
// with internal linkage.
std::span<const EmbeddedAsset> test_page_assets();

namespace {

// Reads a folder tree into a map keyed by path relative to `root` with forward slashes. A missing
// folder gives an empty map, not an exception.
std::map<std::string, std::string> files_of(const std::filesystem::path& root) {
  std::map<std::string, std::string> files;
  if (!std::filesystem::is_directory(root)) return files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    files[entry.path().lexically_relative(root).generic_string()] =
        std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  return files;
}

TEST(PageAssets, EveryEntryDecodesToItsBuiltFile) {
  const struct {
    const char* name;
    std::span<const EmbeddedAsset> entries;
    const char* dir;
  } pages[] = {
      {"the page", embedded_page_assets(), TARVEL_UI_DIST_DIR},
      {"the test page", test_page_assets(), TARVEL_TEST_PAGE_DIR},
  };
  for (const auto& page : pages) {
    auto table = AssetTable::build(page.entries);
    // Fatal, because the lines below dereference the table; a failure here also skips the
    // remaining pages.
    ASSERT_TRUE(table.has_value()) << page.name << ": " << table.error();
    std::map<std::string, std::string> built = files_of(page.dir);
    std::map<std::string, std::string> decoded;
    for (const std::string& path : table->paths()) {
      decoded[path] = table->find(path)->bytes;
      EXPECT_EQ(table->find(path)->mime_type, mime_type_for_path(path)) << path;
    }
    // Comparing whole maps catches a file missing from the table as well as an entry without a
    // file.
    EXPECT_EQ(decoded, built) << page.name;
  }
  // An empty table would equal an empty or missing folder, so a minimum size is required too.
  EXPECT_GE(test_page_assets().size(), 6u);
}

}  // namespace
}  // namespace tarvel::shell
