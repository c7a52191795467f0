/*
 * Tests the job id, the choice of a rollback target and the errors that stop a job from being
 * written. RollbackTest sets up an installed program and a release in a temporary channel folder,
 * and each test writes its own active.json before calling write_update_job. A fixed random source
 * makes the id, and with it the job file's name, predictable. The programs are tiny scripts that
 * are never run, since only the job file is examined.
 */
#include "desktop/updater/update_launch.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>

#include <fmt/format.h>

#include "common/json/py_text.h"
#include "common/json/reader.h"
#include "desktop/updater/release_records.h"
#include "desktop/updater/test_feed.h"

namespace tarvel::updater {
namespace {

namespace fs = std::filesystem;
using test::read_text;
using test::write_text;

// A record's text as the programs write it.
std::string dumps(json::Object object) { return json::py_json_dumps(json::Value(std::move(object)), {}); }

// Fills the whole buffer with 0x5c first and then lays the given bytes over its start, so a short
// list still gives a full id: {0xab} draws "ab" followed by fifteen times "5c". The vector is
// captured by value, so the source can outlive the argument.
RandomSource fixed_bytes(std::vector<std::uint8_t> bytes) {
  return [bytes](std::span<std::uint8_t> out) -> std::expected<void, std::string> {
    std::memset(out.data(), 0x5c, out.size());
    std::memcpy(out.data(), bytes.data(), std::min(bytes.size(), out.size()));
    return {};
  };
}

std::string repeated(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out.append(piece);
  return out;
}

TEST(DrawJobId, TwoLowerCaseDigitsPerByteHighHalfFirst) {
  // Three given bytes and thirteen filler bytes make the sixteen. 0x0F shows that a leading zero
  // is kept, and 0xA0 that the high half comes first.
  EXPECT_EQ(draw_job_id(fixed_bytes({0x00, 0x0F, 0xA0})), fmt::format("000fa0{}", repeated("5c", 13)));
  const std::string drawn = draw_job_id(system_random);
  EXPECT_EQ(drawn.size(), 32u);
  EXPECT_EQ(drawn.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Two draws of 128 random bits are practically never equal, so equality would mean the source
  // repeats itself.
  EXPECT_NE(drawn, draw_job_id(system_random));
}

TEST(DrawJobIdDeathTest, FailingSourceStopsTheProgram) {
  RandomSource broken = [](std::span<std::uint8_t>) -> std::expected<void, std::string> {
    return std::unexpected(std::string("no entropy"));
  };
  // The death test runs the call in a child process and matches the pattern against its error
  // output, so the test program itself goes on.
  EXPECT_DEATH(draw_job_id(broken), "the system random number generator failed: no entropy");
}

// An installed program, a release beside it, and the records that pick between them.
class RollbackTest : public ::testing::Test {
 protected:
  // The installed program lies outside the channel folder and the release inside it, under a
  // 64-character folder name shaped like a SHA-256 digest.
  void SetUp() override {
    installed = fs::path(folder.path()) / "Tarvel";
    write_text(installed, "#!/bin/sh\n");
    release = home.channel() / "releases" / std::string(64, 'a') / "Tarvel" / "Tarvel";
    write_text(release, "#!/bin/sh\n");
  }
  void record(const std::string& text) { write_text(home.channel() / "active.json", text); }
  json::Value job_of(const fs::path& path) { return *json::parse_json_text(read_text(path)); }

  test::UpdateHome home;
  testing::TempDir folder;
  fs::path installed, release;
};

TEST_F(RollbackTest, JobNamesTheOtherRecordedProgram) {
  // Gives the release a known version. The installed program has no such file beside it, so jobs
  // that target it carry a null version.
  write_text(release.parent_path() / "release.json", R"({"version": "0.15.40"})");
  const std::string both =
      dumps({{"active", release.string()}, {"previous", installed.string()}, {"sequence", 7}});
  struct Case {
    const char* name;
    std::string record;
    fs::path running;
    fs::path target;
    json::Value version;
    json::Value sequence;
  };
  // The running build is 0.15.45, so an active version of 0.15.40 counts as older. The second and
  // third cases share that record and differ in the running path, which alone turns the target
  // from the active release to the previous program. Records without a sequence expect 0 in the
  // job.
  const Case cases[] = {
      // Run from the active release: back to the one it replaced.
      {"from the active release", both, release, installed, json::Value(), json::Value(7)},
      // A newer program than the active release and its predecessor returns to the active one.
      {"from a newer program",
       dumps({{"active", release.string()},
              {"previous", installed.string()},
              {"version", "0.15.40"},
              {"from_version", "0.15.30"}}),
       installed, release, json::Value("0.15.40"), json::Value(0)},
      {"active older, but run from it",
       dumps({{"active", release.string()}, {"version", "0.15.40"}, {"previous", installed.string()}}),
       release, installed, json::Value(), json::Value(0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    record(c.record);
    auto path = write_update_job(true, std::nullopt, c.running, fixed_bytes({0xab}));
    ASSERT_TRUE(path) << path.error().message;
    const std::string id = fmt::format("ab{}", repeated("5c", 15));
    EXPECT_EQ(*path, home.channel() / fmt::format("job-{}.json", id));
    const json::Value job = job_of(*path);
    std::vector<std::string> keys;
    // Collected in stored order, so the comparison also fixes the order of the members in the
    // file.
    for (const auto& member : job.as_object().members()) keys.push_back(member.key);
    EXPECT_EQ(keys, (std::vector<std::string>{"parent", "parent_created", "target", "previous", "sequence", "version",
                                              "from_version", "home", "channel", "ready"}));
    const auto pid = static_cast<std::uint32_t>(::getpid());
    EXPECT_EQ(*job.get("parent"), json::Value(pid));
    EXPECT_EQ(*job.get("parent_created"), json::Value(*process_started_at(pid)));
    EXPECT_EQ(*job.get("target"), json::Value(c.target.string()));
    EXPECT_EQ(*job.get("previous"), json::Value(c.running.string()));
    EXPECT_EQ(*job.get("sequence"), c.sequence);
    EXPECT_EQ(*job.get("version"), c.version);
    EXPECT_EQ(*job.get("from_version"), json::Value("0.15.45"));
    EXPECT_EQ(*job.get("home"), json::Value(home.data().string()));
    EXPECT_EQ(*job.get("channel"), json::Value("commercial"));
    EXPECT_EQ(*job.get("ready"), json::Value((home.channel() / fmt::format("ready-{}", id)).string()));
    // Every case draws the same id and so the same file name; removing the file lets the next case
    // start without it.
    fs::remove(*path);
  }
}

TEST_F(RollbackTest, NothingToSwitchToWritesNoJob) {
  const std::string missing = (fs::path(folder.path()) / "gone").string();
  // In order: an empty record, one without programs, a previous program that does not exist, one
  // that is a folder, and one that is a number instead of text. Where an active release is
  // recorded it is also the running program, so only `previous` could be the target.
  const std::string cases[] = {
      "{}",
      R"({"sequence": 3})",
      dumps({{"active", release.string()}, {"previous", missing}}),
      dumps({{"active", release.string()}, {"previous", folder.path()}}),
      dumps({{"active", release.string()}, {"previous", 12}}),
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    record(text);
    auto path = write_update_job(true, std::nullopt, release, fixed_bytes({}));
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error(), settings::AppError::refused(std::string(kNoReleaseToSwitch)));
    // The target is checked before the id is drawn, so a refusal must leave no job file, not even
    // a partial one.
    for (const auto& entry : fs::directory_iterator(home.channel())) {
      EXPECT_FALSE(entry.path().filename().string().starts_with("job-")) << entry.path();
    }
  }
}

TEST_F(RollbackTest, UnreadableRecordsAreTheErrors) {
  record("{not json");
  auto rollback = write_update_job(true, std::nullopt, release, fixed_bytes({}));
  ASSERT_FALSE(rollback);
  EXPECT_EQ(rollback.error().code, settings::ErrorCode::invalid_json);

  // The active record has to be readable from here on, or its error would hide those of
  // staged.json.
  record("{}");
  struct Case {
    const char* staged;
    settings::ErrorCode code;
    const char* message;
  };
  // The case without a file has to come first, because the later ones write staged.json and
  // nothing removes it. An array and an object without `manifest` give the same missing-key error.
  const Case cases[] = {
      {nullptr, settings::ErrorCode::not_found, nullptr},
      {"[1", settings::ErrorCode::invalid_json, nullptr},
      {"[1]", settings::ErrorCode::internal_error, "KeyError: 'manifest'"},
      {R"({"executable": "x"})", settings::ErrorCode::internal_error, "KeyError: 'manifest'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.staged ? c.staged : "no staged.json");
    if (c.staged) write_text(home.channel() / "staged.json", c.staged);
    auto apply = write_update_job(false, std::nullopt, installed, fixed_bytes({}));
    ASSERT_FALSE(apply);
    EXPECT_EQ(apply.error().code, c.code);
    if (c.message) {
      EXPECT_EQ(apply.error().message, c.message);
    }
  }
}

}  // namespace
}  // namespace tarvel::updater
