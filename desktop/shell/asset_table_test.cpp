/*
 * Checks the asset table from both ends: build is called directly for its contents and error
 * texts, and the load and preload are run for how they end the process. TestEntries packs small
 * pages, and a test damages an entry by changing its fields before handing over the list. Cases
 * that exit or use the preload run as death tests, each in a child process.
 */
#include "desktop/shell/asset_table.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>

#include "desktop/shell/page_test_support.h"

namespace tarvel::shell {
namespace {

using testing::TestEntries;

std::string binary_bytes() {
  std::string bytes;
  // 7919 leaves 138 modulo the prime 251, so the bytes run 0, 138, 25 and so on through all values
  // from 0 to 250 before repeating, zero bytes included. The largest product, 69999 * 7919, still
  // fits an int.
  for (int i = 0; i < 70000; ++i) bytes.push_back(static_cast<char>((i * 7919) % 251));
  return bytes;
}

TEST(AssetTable, DecodesEveryEntryToItsBytes) {
  TestEntries page;
  page.add("index.html", "<!doctype html><title>链路工作台</title>");
  page.add("assets/blob.bin", binary_bytes());
  page.add("assets/empty.css", "");
  auto table = AssetTable::build(page.entries());
  ASSERT_TRUE(table.has_value()) << table.error();
  // The map keeps its keys sorted, so the paths come back in byte order and not in the order they
  // were added.
  EXPECT_EQ(table->paths(), (std::vector<std::string>{"assets/blob.bin", "assets/empty.css", "index.html"}));
  ASSERT_NE(table->find("/index.html"), nullptr);
  EXPECT_EQ(table->find("index.html")->bytes, "<!doctype html><title>链路工作台</title>");
  EXPECT_EQ(table->find("index.html")->mime_type, "text/html");
  EXPECT_EQ(table->find("assets/blob.bin")->bytes, binary_bytes());
  EXPECT_EQ(table->find("assets/empty.css")->bytes, "");
  EXPECT_EQ(table->find("assets/missing.js"), nullptr);
  EXPECT_EQ(table->find("//index.html"), nullptr);
}

TEST(AssetTable, RefusesAnEntryThatDoesNotDecodeToWhatItClaims) {
  // build checks the size, then the digest, then the path, and each case must pass the checks
  // before the one it aims at. That is why the repeated path comes with a digest that matches its
  // bytes.
  const struct {
    const char* name;
    std::function<void(TestEntries&, EmbeddedAsset&)> spoil;
    const char* error;
  } cases[] = {
      {"digest", [](TestEntries&, EmbeddedAsset& e) { e.sha256[31] ^= 1; }, "assets/app.js: the digest does not match"},
      {"size too small", [](TestEntries&, EmbeddedAsset& e) { e.size -= 1; },
       "assets/app.js: the compressed data does not decode to 69999 bytes"},
      {"size too large", [](TestEntries&, EmbeddedAsset& e) { e.size += 1; },
       "assets/app.js: the compressed data does not decode to 70001 bytes"},
      {"truncated data", [](TestEntries& t, EmbeddedAsset& e) { e.compressed = std::span(t.packed(1)).first(e.compressed.size() / 2); },
       "assets/app.js: the compressed data does not decode to 70000 bytes"},
      {"no data", [](TestEntries&, EmbeddedAsset& e) { e.compressed = {}; },
       "assets/app.js: the compressed data does not decode to 70000 bytes"},
      {"listed twice", [](TestEntries&, EmbeddedAsset& e) { e.path = "index.html"; e.sha256 = crypto::sha256(binary_bytes()); },
       "index.html: listed twice"},
  };
  // The first entry stays good, so the error shows that the build got past it and named the one at
  // fault.
  for (const auto& c : cases) {
    TestEntries page;
    page.add("index.html", "<p>ok</p>");
    EmbeddedAsset& spoiled = page.add("assets/app.js", binary_bytes());
    c.spoil(page, spoiled);
    auto table = AssetTable::build(page.entries());
    ASSERT_FALSE(table.has_value()) << c.name;
    EXPECT_EQ(table.error(), c.error) << c.name;
  }
}

TEST(AssetTable, LoadsOnAThreadOfItsOwn) {
  TestEntries page;
  page.add("index.html", "<p>ok</p>");
  AssetTable table = load_asset_table(page.entries());
  EXPECT_EQ(table.size(), 1u);
}

// EXPECT_EXIT runs its statement in a child process, so each case starts without a preload; in one
// process the second preload would be ignored. Exit code 7 means the expected table was loaded, 1
// that its contents were wrong, and kAssetTableExitCode that the table was refused.
TEST(AssetTableDeathTest, PreloadedTableIsTakenByTheLoadOfTheSameEntriesOnly) {
  TestEntries damaged;
  damaged.add("index.html", "<p>ok</p>").sha256[0] ^= 1;
  TestEntries good;
  good.add("index.html", "<p>ok</p>");
  good.add("assets/app.js", "run()");
  // Each list taken once: the preload reads it while the load waits.
  const std::span<const EmbeddedAsset> damaged_list = damaged.entries();
  const std::span<const EmbeddedAsset> good_list = good.entries();
  // Another list than the preloaded one is built on its own.
  EXPECT_EXIT(
      {
        preload_asset_table(damaged_list);
        std::exit(load_asset_table(good_list).size() == 2u ? 7 : 1);
      },
      ::testing::ExitedWithCode(7), "");
  // The preloaded one's damage ends the process when it is taken, as a table built at the load.
  EXPECT_EXIT(
      {
        preload_asset_table(damaged_list);
        load_asset_table(damaged_list);
      },
      ::testing::ExitedWithCode(kAssetTableExitCode), "^Tarvel: the embedded page assets are damaged\n$");
  // The load takes a good table from the preload and finds the second file in it.
  EXPECT_EXIT(
      {
        preload_asset_table(good_list);
        std::exit(load_asset_table(good_list).find("assets/app.js") != nullptr ? 7 : 1);
      },
      ::testing::ExitedWithCode(7), "");
  // A start waits for its preload on the way out; a load after that wait still takes the
  // table, and its damage still ends the process there.
  EXPECT_EXIT(
      {
        finish_asset_table_preload();
        preload_asset_table(good_list);
        finish_asset_table_preload();
        finish_asset_table_preload();
        std::exit(load_asset_table(good_list).find("assets/app.js") != nullptr ? 7 : 1);
      },
      ::testing::ExitedWithCode(7), "");
  // The wait joins the thread without looking at the result, so the damage shows only when the
  // load takes it.
  EXPECT_EXIT(
      {
        preload_asset_table(damaged_list);
        finish_asset_table_preload();
        load_asset_table(damaged_list);
      },
      ::testing::ExitedWithCode(kAssetTableExitCode), "^Tarvel: the embedded page assets are damaged\n$");
}

TEST(AssetTableDeathTest, DamagedTableEndsTheProcessWithOneLine) {
  TestEntries page;
  // Flipping a bit changes the digest whatever its value was. Nothing is preloaded here, so the
  // load does the build itself; the anchored pattern allows no other output on standard error.
  page.add("index.html", "<p>ok</p>").sha256[0] ^= 1;
  EXPECT_EXIT(load_asset_table(page.entries()), ::testing::ExitedWithCode(kAssetTableExitCode),
              "^Tarvel: the embedded page assets are damaged\n$");
}

}  // namespace
}  // namespace tarvel::shell
