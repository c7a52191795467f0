#include "desktop/api/import/clash_import.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/crypto/test_support.h"
#include "desktop/api/state/desktop_api.h"
#include "desktop/api/testing/committing_api_test_support.h"
#include "desktop/api/testing/stand_ins.h"
#include "desktop/settings/data_dir.h"
#include "desktop/settings/test_support.h"
#include "desktop/import/clash_file.h"
#include "tests/helpers/unreadable_files.h"

namespace tarvel::api {
namespace {

using settings::test::dump;
using settings::test::parse;

struct Harness : testing::CommittingApi {
  using CommittingApi::CommittingApi;
};

imports::ParsedNodes parsed(std::string_view nodes, std::uint64_t skipped) {
  return imports::ParsedNodes{parse(nodes).as_object(), skipped};
}

// Each attempt is built from the imported name: "A" beside a stored "A (2)" goes on to
// "A (3)", never "A (2) (2)", while an imported "A (2)" becomes "A (2) (2)". Stored nodes
// are never replaced.
TEST(CommitImportedNodes, FreeNamesFromTheImportedNameAndTheCountsInTheStatus) {
  Harness harness(R"j({"nodes": {"A": {"port": 1}, "A (2)": {"port": 2}}, "routes": []})j");
  auto answer = commit_imported_nodes(
      *harness.api, parsed(R"j({"A": {"port": 3}, "A (2)": {"port": 4}, "B": {"port": 5}})j", 4));
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(dump(*answer), R"j({"first_node": "A (3)"})j");
  EXPECT_EQ(dump(*harness.api->current_settings()->get("nodes")),
            R"j({"A": {"port": 1}, "A (2)": {"port": 2}, "A (3)": {"port": 3}, "A (2) (2)": {"port": 4}, "B": {"port": 5}})j");
  std::lock_guard lock(harness.api->status_message_mutex);
  EXPECT_EQ(harness.api->status_message, "已导入 3 个节点，跳过 4 个；已有节点保留。");
}

TEST(CommitImportedNodes, AnAbsentNodesObjectIsCreatedAndAnotherKindRefused) {
  Harness absent(R"j({"routes": []})j");
  auto answer = commit_imported_nodes(*absent.api, parsed(R"j({"X": {"port": 1}})j", 0));
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(dump(*absent.api->current_settings()->get("nodes")), R"j({"X": {"port": 1}})j");

  Harness listed(R"j({"nodes": [], "routes": []})j");
  auto refused = commit_imported_nodes(*listed.api, parsed(R"j({"X": {"port": 1}})j", 0));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "KeyError: 'nodes'");
  EXPECT_EQ(dump(*listed.api->current_settings()->get("nodes")), "[]");
}

// The configuration and data folders pointed at a temporary home for one test.
class ScopedVergeHome {
 public:
  explicit ScopedVergeHome(const std::filesystem::path& home) {
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "TZ"}) {
      const char* value = ::getenv(name);
      saved_.emplace_back(name, value != nullptr ? std::optional<std::string>(value) : std::nullopt);
    }
    ::setenv("XDG_CONFIG_HOME", (home / "cfg").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / "share").c_str(), 1);
    ::setenv("TZ", "UTC", 1);
  }
  ~ScopedVergeHome() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

void write_file(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

TEST(ImportClash, RemoteProfilesBecomeSubscriptionsAndALinkOutOfTheFolderIsRefused) {
  crypto::testing::TempDir home;
  ScopedVergeHome verge(home.path());
  std::filesystem::path folder = home.path() / "cfg" / "io.github.clash-verge-rev.clash-verge-rev";
  write_file(folder / "clash-verge.yaml", "proxies: []\n");
  write_file(folder / "profiles.yaml",
             "items:\n"
             "  - {type: remote, name: First, url: 'https://r1.example/s', file: r1.yaml,\n"
             "     extra: {upload: 1, download: 2, total: 10}, updated: 1700000000.5}\n"
             "  - {type: local, file: r1.yaml}\n");
  write_file(folder / "profiles" / "r1.yaml", "proxies:\n  - {name: n1, type: socks5, server: 127.0.0.1, port: 1080}\n");
  Harness harness(R"j({"nodes": {"mine": {"type": "socks5", "server": "127.0.0.1", "port": 1080, "_tarvel": {"roles": ["exit"]}}}, "routes": []})j");
  auto done = import_clash(*harness.api);
  ASSERT_TRUE(done) << done.error().message;
  auto settings = harness.api->current_settings();
  const json::Array& list = settings->get("subscriptions")->as_array();
  ASSERT_EQ(list.size(), 1u);
  json::Object record = list[0].as_object();
  record.erase("id");
  EXPECT_EQ(dump(json::Value(record)),
            R"j({"name": "First", "url": "https://r1.example/s", "nodes": {"n1": "mine"}, "retained_nodes": [], )j"
            R"j("updated": "2023-11-14T22:13:20+00:00", "count": 1, "stale": 0, "skipped": 0, )j"
            R"j("usage": {"upload": 1, "download": 2, "total": 10, "used": 3, "remaining": 7}})j");
  EXPECT_EQ(settings->get("nodes")->as_object().size(), 1u);

  write_file(home.path() / "outside.yaml", "proxies:\n  - {name: x, type: socks5, server: 127.0.0.1, port: 9}\n");
  std::filesystem::remove(folder / "profiles" / "r1.yaml");
  std::filesystem::create_symlink(home.path() / "outside.yaml", folder / "profiles" / "r1.yaml");
  auto refused = import_clash(*harness.api);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, kBadProfilePath);
  EXPECT_EQ(harness.api->current_settings(), settings);
}

// An index that cannot be read fails the action with the reader's text, or its bound's, and
// commits nothing; a folder or a gone file in its place counts as no index, and the nodes of
// the configuration itself are imported.
TEST(ImportClash, AProfileIndexThatCannotBeReadFailsOrCountsAsNone) {
  const struct {
    tarvel::testing::Unreadable kind;
    std::string message;  // empty: the configuration's nodes are imported
  } cases[] = {
      {tarvel::testing::Unreadable::fifo, "not a regular file"},
      {tarvel::testing::Unreadable::folder, ""},
      {tarvel::testing::Unreadable::vanished, ""},
      {tarvel::testing::Unreadable::oversized, std::string(kProfileIndexTooLarge)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(tarvel::testing::unreadable_name(c.kind));
    crypto::testing::TempDir home;
    ScopedVergeHome verge(home.path());
    std::filesystem::path folder = home.path() / "cfg" / "io.github.clash-verge-rev.clash-verge-rev";
    write_file(folder / "clash-verge.yaml", "proxies:\n  - {name: own, type: socks5, server: 127.0.0.1, port: 1080}\n");
    const std::string index = (folder / "profiles.yaml").string();
    tarvel::testing::make_unreadable(index, c.kind, imports::kClashFileLimit);
    Harness harness(R"j({"nodes": {}, "routes": []})j");
    auto before = harness.api->current_settings();
    auto answer = tarvel::testing::answered_at_once([&] { return import_clash(*harness.api); }, index);
    if (c.message.empty()) {
      ASSERT_TRUE(answer) << answer.error().message;
      EXPECT_EQ(dump(*harness.api->current_settings()->get("nodes")),
                R"j({"own": {"type": "socks5", "server": "127.0.0.1", "port": 1080}})j");
      continue;
    }
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message, c.message);
    EXPECT_EQ(harness.api->current_settings(), before);
  }
}

class ProfileUpdateTime : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* zone = ::getenv("TZ");
    if (zone != nullptr) saved_ = zone;
  }
  void TearDown() override {
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
  }
  std::optional<std::string> saved_;
};

TEST_F(ProfileUpdateTime, WholeSecondsOfNumbersAndBooleansInTheLocalZone) {
  ::setenv("TZ", "UTC", 1);
  struct Case {
    json::Value updated;
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {json::Value(1700000000.5), "2023-11-14T22:13:20+00:00"},
      {json::Value(1700000000), "2023-11-14T22:13:20+00:00"},
      {json::Value::u64(1700000000), "2023-11-14T22:13:20+00:00"},
      // A fraction that rounds up to a whole second stays in its second.
      {json::Value(0.9999999996), "1970-01-01T00:00:00+00:00"},
      {json::Value(-0.25), "1969-12-31T23:59:59+00:00"},
      {json::Value(true), "1970-01-01T00:00:01+00:00"},
      {json::Value(false), "1970-01-01T00:00:00+00:00"},
      // No time, or outside the calendar: the merge's time stays.
      {json::Value(std::nan("")), std::nullopt},
      {json::Value(1e30), std::nullopt},
      {json::Value(-std::numeric_limits<double>::infinity()), std::nullopt},
      {json::Value::u64(std::numeric_limits<std::uint64_t>::max()), std::nullopt},
      {json::Value(std::numeric_limits<long long>::min()), std::nullopt},
      {json::Value("1700000000"), std::nullopt},
      {json::Value(), std::nullopt},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(profile_update_time(cases[i].updated), cases[i].text) << "case " << i;
  }
}

TEST_F(ProfileUpdateTime, TheLocalOffsetIsWrittenWithAColon) {
  ::setenv("TZ", "Asia/Shanghai", 1);
  EXPECT_EQ(profile_update_time(json::Value(1700000000)), "2023-11-15T06:13:20+08:00");
  ::setenv("TZ", "America/New_York", 1);
  EXPECT_EQ(profile_update_time(json::Value(1690000000.2)), "2023-07-22T00:26:40-04:00");
}

}  // namespace
}  // namespace tarvel::api
