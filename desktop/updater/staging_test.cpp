/*
 * Runs staging end to end: a test builds a ZIP, signs a manifest for it, serves both from a
 * loopback HTTPS feed, calls stage_update and then looks at what is left in the channel folder.
 * The fixture holds the temporary home, the feed and the captured log; the log lines and the
 * recorded requests show whether staging reused local files or took the whole package. publish has
 * to run before stage_update, because the check it makes stores the manifest that staging works
 * from. The last test needs no feed and calls the unpacking functions directly.
 */
#include "desktop/updater/staging.h"

#include <gtest/gtest.h>

#include "common/json/py_text.h"
#include "common/json/reader.h"
#include "common/log/log.h"
#include "desktop/updater/release_records.h"
#include "desktop/updater/staged_update.h"
#include "desktop/updater/test_feed.h"
#include "desktop/updater/update_manifest.h"

namespace tarvel::updater {
namespace {

namespace fs = std::filesystem;
using test::sha256_hex;
using test::sign_envelope;
using test::test_key;
using test::ZipMember;

// The result is dereferenced without a check, so the text has to be valid JSON.
json::Value parse(std::string_view text) { return *json::parse_json_text(text); }

const std::string kScript = "#!/bin/sh\necho tarvel\n";
const std::string kRelease = R"({"version": "0.16.0"})";
// Gives the same text on every call, so files can be compared by content and by digest. Values run
// 0, 7919, 15838 and wrap at i = 13 (102947 becomes 2944). A piece is at most seven characters, so
// the length ends between 300000 and 300006, far above the other two entries: reusing this one
// file saves nearly the whole release.
std::string big_content() {
  std::string out;
  for (int i = 0; out.size() < 300000; ++i) out += std::to_string(i * 7919 % 100003) + ",";
  return out;
}

class Staging : public ::testing::Test {
 protected:
  void SetUp() override {
    // The feed is already listening when SetUp runs, so its port is known and can go into the
    // configuration before the first check.
    home_.write_config(test_key().public_key, feed_.url("/manifest.json"));
    // Staging reports the road it took only in the log, so the tests capture it. The mutex keeps
    // an append apart from the copy made in log_lines, whichever thread logs.
    previous_sink_ = log::set_sink([this](const log::Record& record) {
      std::lock_guard lock(log_mutex_);
      log_.push_back(record.target + ": " + record.message);
    });
  }
  // The sink captures this fixture, so the earlier one goes back before the members it writes to
  // are destroyed.
  void TearDown() override { log::set_sink(previous_sink_); }

  std::vector<ZipMember> members() const {
    // The program's entry carries no execute bit: unpacking still makes it executable.
    return {{"Tarvel/Tarvel", kScript, 0100644}, {"Tarvel/release.json", kRelease, 0100644}, {"Tarvel/big.bin", big_content(), {}}};
  }
  // Size and digest are those of the unpacked content, not of the compressed entry, so they can be
  // compared with a file on disk.
  json::Value files_of(const std::vector<ZipMember>& members) const {
    json::Array files;
    for (const ZipMember& m : members) {
      json::Object file;
      file.push_back("name", m.name);
      file.push_back("size", static_cast<unsigned long long>(m.content.size()));
      file.push_back("sha256", sha256_hex(m.content));
      files.push_back(json::Value(std::move(file)));
    }
    return json::Value(std::move(files));
  }
  // Serves the package and checks the feed once, so that manifest.json holds the manifest.
  json::Value publish(const std::string& package, std::optional<json::Value> files = std::nullopt,
                      std::optional<std::uint64_t> size = std::nullopt) {
    feed_.set_package(package);
    json::Value payload = test::good_payload(package, feed_.url("/package.zip"));
    if (size) payload.as_object().set("size", json::Value::u64(*size));
    // Changes to the payload come before sign_envelope, since the signature covers the payload's
    // text. Without `files` the manifest has no file list at all.
    if (files) payload.as_object().set("files", *files);
    feed_.set_manifest(200, json::py_json_dumps(sign_envelope(payload), {}));
    auto checked = check_update();
    // The text after << is evaluated only when the check fails, so error() is not called on a
    // success.
    EXPECT_TRUE(checked.has_value()) << checked.error().message;
    // Drops the request for the manifest, so what requests() returns later comes from staging
    // alone.
    feed_.clear_requests();
    return payload;
  }
  std::vector<std::string> log_lines() {
    std::lock_guard lock(log_mutex_);
    return log_;
  }
  // With an error code a missing releases folder gives an empty list instead of an exception.
  std::vector<std::string> releases_entries() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& item : fs::directory_iterator(home_.channel() / "releases", ec)) out.push_back(item.path().filename());
    return out;
  }

  test::UpdateHome home_;
  test::TestFeed feed_;
  log::Sink previous_sink_;
  std::mutex log_mutex_;
  std::vector<std::string> log_;
};

TEST_F(Staging, WholePackageIsVerifiedUnpackedAndRecorded) {
  std::string package = test::make_zip(members());
  json::Value payload = publish(package);
  auto staged = stage_update(parse("{}"));
  ASSERT_TRUE(staged.has_value()) << staged.error().message;
  EXPECT_EQ(*staged, parse(R"({"detail": "更新已校验并暂存，可重启安装。"})"));
  // Spelled out rather than taken from release_executable_path, so the test pins the layout
  // itself: under HOME, in a folder named by the package's digest.
  fs::path program = home_.home() / ".local/share/Tarvel/updates/commercial/releases" / sha256_hex(package) / "Tarvel" / "Tarvel";
  json::Value record = parse(test::read_text(home_.channel() / "staged.json"));
  EXPECT_EQ(*record.get("executable"), json::Value(program.string()));
  EXPECT_NE(program.string().find(home_.home().string()), std::string::npos);
  // The release must not land in the data folder that TARVEL_HOME names.
  EXPECT_EQ(program.string().find(home_.data().string()), std::string::npos);
  EXPECT_EQ(fs::status(program).permissions() & fs::perms::all, fs::perms(0755));
  // Same archive mode as the program's entry, but this name is not the release's program, so it
  // stays 0644.
  EXPECT_EQ(fs::status(program.parent_path() / "release.json").permissions() & fs::perms::all, fs::perms(0644));
  EXPECT_EQ(test::read_text(program.parent_path() / "big.bin"), big_content());
  // Neither the downloaded archive nor a half-built `.partial-` folder outlives a successful
  // staging.
  EXPECT_FALSE(fs::exists(home_.channel() / "package.zip"));
  for (const std::string& name : releases_entries()) EXPECT_FALSE(name.starts_with(".partial-")) << name;
  EXPECT_EQ(*read_staged_update(), parse(R"({"configured": true, "available": true, "staged": true, "version": "0.16.0",
                                             "notes": null, "size": )" + std::to_string(package.size()) + "}"));
  // Staged already: no request at all.
  feed_.clear_requests();
  ASSERT_TRUE(stage_update(parse("{}")).has_value());
  EXPECT_TRUE(feed_.requests().empty());
}

TEST_F(Staging, RefusalsLeaveNoTraceAndKeepTheStagedRecord) {
  std::string package = test::make_zip(members());
  publish(package);
  // The page showed 0.16.1 while the verified manifest says 0.16.0, so the user would get
  // something other than what was agreed to.
  auto changed = stage_update(parse(R"({"version": "0.16.1"})"));
  ASSERT_FALSE(changed.has_value());
  EXPECT_EQ(changed.error().message, "可用更新已变化，请重新检查更新。");
  // A recognisable record put there beforehand: a refusal that rewrote or removed staged.json
  // would show in the comparison below.
  test::write_text(home_.channel() / "staged.json", R"({"executable": "kept"})");
  struct Case {
    const char* what;
    std::string served;
    std::string declared;  // the package the manifest describes
    const char* error;
  };
  // Apart from `no_program`, these archives contain a proper program, so the one bad entry alone
  // decides the refusal.
  std::string unsafe = test::make_zip({{"Tarvel/Tarvel", kScript, 0100755}, {"Tarvel/../x", "x", {}}});
  // Case folding turns ß into ss, so both names share one key. Plain lowercasing would give
  // "straße" and "strasse" and miss the clash.
  std::string duplicate = test::make_zip({{"Tarvel/Tarvel", kScript, 0100755}, {"Tarvel/Straße", "1", {}}, {"Tarvel/STRASSE", "2", {}}});
  // The file type bits in 0120777 mark a symbolic link, whose target is the entry's content.
  std::string link = test::make_zip({{"Tarvel/Tarvel", kScript, 0100755}, {"Tarvel/l", "/etc/passwd", 0120777}});
  std::string no_program = test::make_zip({{"Tarvel/other", kScript, 0100755}});
  // The first two rows serve bytes the manifest does not describe. In the others both are the
  // same, so length and digest match and the refusal has to come from the archive's entries.
  const Case cases[] = {
      {"one byte longer", package + "x", package, "更新包长度或 SHA-256 不匹配。"},
      {"one byte shorter", package.substr(0, package.size() - 1), package, "更新包长度或 SHA-256 不匹配。"},
      {"unsafe path", unsafe, unsafe, "更新包包含不安全路径。"},
      {"duplicate key", duplicate, duplicate, "更新包包含重复路径。"},
      {"symbolic link", link, link, "更新包包含不安全路径。"},
      {"no program", no_program, no_program, "更新包缺少 Tarvel/Tarvel。"},
  };
  for (const Case& c : cases) {
    publish(c.declared);
    // Has to follow publish, which puts the declared package into the feed itself.
    feed_.set_package(c.served);
    auto staged = stage_update(parse("{}"));
    ASSERT_FALSE(staged.has_value()) << c.what;
    EXPECT_EQ(staged.error().message, c.error) << c.what;
    EXPECT_EQ(test::read_text(home_.channel() / "staged.json"), R"({"executable": "kept"})") << c.what;
    EXPECT_FALSE(fs::exists(home_.channel() / "package.zip")) << c.what;
    EXPECT_TRUE(releases_entries().empty()) << c.what;
    EXPECT_FALSE(fs::exists(home_.channel() / "x")) << c.what;
  }
}

// An error reply or a redirect fails as a request before any of its body is taken: a body
// longer than the package never meets the length check, and package.zip is never created
// (a folder in its place would make that creation fail and show).
TEST_F(Staging, ARefusedDownloadFailsBeforeItsBody) {
  std::string package = test::make_zip(members());
  publish(package);
  const fs::path blocker = home_.channel() / "package.zip";
  // write_text creates the parent folders, so this makes package.zip itself a folder with one file
  // in it.
  test::write_text(blocker / "kept", "x");
  struct Case {
    const char* what;
    int status;
    std::string headers;
    std::string body;
  };
  // The second and third bodies are the very package the manifest describes and would pass
  // verification, so only the status can refuse them. The first would give the length error if its
  // body were read.
  const Case cases[] = {
      {"404 with a long body", 404, "", package + std::string(400000, 'x')},
      {"302 carrying the package itself", 302, "Location: " + feed_.url("/elsewhere.zip") + "\r\n", package},
      {"500 with the package", 500, "", package},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    feed_.set_package(c.body);
    feed_.set_package_reply(c.status, c.headers);
    auto staged = stage_update(parse("{}"));
    ASSERT_FALSE(staged.has_value());
    EXPECT_EQ(staged.error().message, "HTTPS 服务请求失败，请检查地址、网络或服务状态。");
    EXPECT_EQ(staged.error().code, settings::ErrorCode::action_refused);
    EXPECT_EQ(test::read_text(blocker / "kept"), "x");
    EXPECT_FALSE(fs::exists(home_.channel() / "staged.json"));
    EXPECT_TRUE(releases_entries().empty());
  }
  // The same package served with 200 stages.
  fs::remove_all(blocker);
  // The feed keeps its settings until they are replaced: this undoes the last row's body, and the
  // call after it restores status 200 and clears the extra headers.
  feed_.set_package(package);
  feed_.set_package_reply(200);
  ASSERT_TRUE(stage_update(parse("{}")).has_value());
  EXPECT_FALSE(fs::exists(blocker));
}

// Updates are kept per desktop user: a second data folder stages into the same channel
// folder, and its pruning keeps the release the first one's records name, and the other way round.
TEST_F(Staging, TwoDataFoldersOfOneUserKeepEachOthersReleases) {
  // Strings of 64 equal letters serve as digests of made-up releases. The records written below
  // name the first two as active and previous; nothing names the third.
  const fs::path first_active = release_executable_path(std::string(64, 'a'));
  const fs::path first_previous = release_executable_path(std::string(64, 'b'));
  const fs::path unused = release_executable_path(std::string(64, 'c'));
  for (const fs::path& program : {first_active, first_previous, unused}) test::write_text(program, kScript);
  json::Object active;
  active.push_back("active", first_active.string());
  active.push_back("previous", first_previous.string());
  test::write_text(home_.channel() / "active.json", json::py_json_dumps(json::Value(std::move(active)), {}));
  const fs::path channel = home_.channel();

  testing::TempDir second;
  ::setenv("TARVEL_HOME", second.path().c_str(), 1);  // UpdateHome puts the first one back
  // The channel folder follows HOME, not TARVEL_HOME, so switching the data folder leaves it where
  // it was.
  EXPECT_EQ(update_channel_dir(), channel);
  std::string package = test::make_zip(members());
  publish(package);
  ASSERT_TRUE(stage_update(parse("{}")).has_value());
  const fs::path staged = release_executable_path(sha256_hex(package));
  EXPECT_TRUE(fs::exists(staged));
  EXPECT_TRUE(fs::exists(first_active));
  EXPECT_TRUE(fs::exists(first_previous));
  // Two levels above the program is the folder named by the digest. Staging has pruned it whole,
  // as no record names it.
  EXPECT_FALSE(fs::exists(unused.parent_path().parent_path()));

  ::setenv("TARVEL_HOME", home_.data().c_str(), 1);
  // Now the other way round: pruning under the first data folder has to keep the release staged
  // under the second.
  prune_release_folders();
  for (const fs::path& program : {first_active, first_previous, staged}) EXPECT_TRUE(fs::exists(program)) << program;
}

TEST_F(Staging, IncrementalRoadReusesInstalledFilesAndFetchesRangesOnly) {
  auto files = members();
  std::string package = test::make_zip(files);
  // An installed release that already holds big.bin of the manifest's digest.
  fs::path installed = home_.channel() / "releases" / std::string(64, 'e') / "Tarvel";
  // The program and release.json differ from the new release, so these two have to be fetched;
  // big.bin is the same and can be reused.
  test::write_text(installed / "Tarvel", "#!/bin/sh\necho old\n");
  test::write_text(installed / "release.json", R"({"version": "0.15.45"})");
  test::write_text(installed / "big.bin", big_content());
  test::write_text(home_.channel() / "active.json",
                   R"({"active": ")" + (installed / "Tarvel").string() + R"(", "version": "0.15.45"})");
  publish(package, files_of(files));
  auto staged = stage_update(parse("{}"));
  ASSERT_TRUE(staged.has_value()) << staged.error().message;
  auto lines = log_lines();
  // One line means the incremental road went through, since giving it up would log a line of its
  // own.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("tarvel.updater: 增量更新：复用 1 个文件，下载 2 个文件，")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with("（整包 " + std::to_string(package.size()) + " 字节）")) << lines[0];
  auto requests = feed_.requests();
  ASSERT_FALSE(requests.empty());
  // A request without a Range header would mean that the whole package was asked for.
  for (const std::string& request : requests) EXPECT_NE(request.find("\r\nRange: bytes="), std::string::npos) << request;
  fs::path program = release_executable_path(sha256_hex(package));
  EXPECT_EQ(test::read_text(program), kScript);
  EXPECT_EQ(fs::status(program).permissions() & fs::perms::all, fs::perms(0755));
  // Linked from the installed release: the same inode.
  EXPECT_TRUE(fs::equivalent(program.parent_path() / "big.bin", installed / "big.bin"));
  for (const std::string& name : releases_entries()) EXPECT_FALSE(name.starts_with(".partial-")) << name;
}

TEST_F(Staging, RangeRefusingServerFallsBackToTheWholePackage) {
  auto files = members();
  std::string package = test::make_zip(files);
  fs::path installed = home_.channel() / "releases" / std::string(64, 'e') / "Tarvel";
  test::write_text(installed / "release.json", R"({"version": "0.15.45"})");
  test::write_text(installed / "big.bin", big_content());
  // Names a program that is not written here; big.bin beside it is enough for staging to try the
  // ranges.
  test::write_text(home_.channel() / "active.json", R"({"active": ")" + (installed / "Tarvel").string() + "\"}");
  publish(package, files_of(files));
  // The feed now answers a range request with status 200 and the whole body.
  feed_.set_ignore_range(true);
  auto staged = stage_update(parse("{}"));
  ASSERT_TRUE(staged.has_value()) << staged.error().message;
  // The text after the last colon is the reason for giving up. Comparing the whole list also shows
  // that nothing else was logged.
  EXPECT_EQ(log_lines(), std::vector<std::string>{"tarvel.updater: 增量更新不可用，改为下载整包：分段下载更新包失败。"});
  EXPECT_EQ(test::read_text(release_executable_path(sha256_hex(package))), kScript);
}

// No release is installed, so nothing can be reused and the incremental road is given up before it
// asks for a range. The whole package is then fetched without a Range header.
TEST_F(Staging, TooLittleToReuseCostsNoRangeRequest) {
  auto files = members();
  std::string package = test::make_zip(files);
  publish(package, files_of(files));
  ASSERT_TRUE(stage_update(parse("{}")).has_value());
  EXPECT_EQ(log_lines(), std::vector<std::string>{"tarvel.updater: 增量更新不可用，改为下载整包：本机可复用的文件太少。"});
  for (const std::string& request : feed_.requests()) EXPECT_EQ(request.find("Range:"), std::string::npos) << request;
}

TEST_F(Staging, UnpackingLimitsAndModes) {
  EXPECT_EQ(unpacked_file_mode("Tarvel/Tarvel", std::nullopt), fs::perms(0755));
  // 0104711 has execute bits and setuid: the first give 0755, the second is dropped. 0106644 below
  // has setuid and setgid but no execute bit, so it becomes 0644.
  EXPECT_EQ(unpacked_file_mode("Tarvel/tool", 0104711), fs::perms(0755));
  EXPECT_EQ(unpacked_file_mode("Tarvel/data", 0106644), fs::perms(0644));
  EXPECT_EQ(unpacked_file_mode("Tarvel/data", std::nullopt), fs::perms(0644));
  testing::TempDir dir;
  std::vector<ZipMember> many;
  // Counts from 0 to 20000 inclusive, which is 20001 entries. They are empty, so the number of
  // entries is what trips the limit, although the message speaks of the unpacked size.
  for (int i = 0; i <= 20000; ++i) many.push_back({"Tarvel/f" + std::to_string(i), "", {}, false});
  std::string zip_path = dir.path() + "/many.zip";
  test::write_text(zip_path, test::make_zip(many));
  auto refused = unpack_package(zip_path, dir.path() + "/out");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "更新包解压大小超过限制。");
  // The count is refused before the target folder is created.
  EXPECT_FALSE(fs::exists(dir.path() + "/out"));
  many.pop_back();
  // Exactly 20000 entries pass. The comma expression rewrites the archive first and then yields
  // its path. No entry is Tarvel/Tarvel, so unpack_package itself does not insist on the program.
  EXPECT_TRUE(unpack_package((test::write_text(zip_path, test::make_zip(many)), zip_path), dir.path() + "/out").has_value());
}

}  // namespace
}  // namespace tarvel::updater
