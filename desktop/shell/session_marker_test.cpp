/*
 * Covers the marker from its text form to its life on disk: parsing, replacing, removing, refused
 * writes and the choice to start a crash check. The tests that touch the disk point the data
 * folder at a temporary one, so a marker of a real session is not read or changed. Several of them
 * play two runs in one process, told apart by started_ms alone, as pid and executable are the
 * same.
 */
#include "desktop/shell/session_marker.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>

#include <fstream>
#include <iterator>

#include "common/log/log.h"
#include "desktop/settings/data_dir.h"
#include "tests/helpers/child_process.h"

namespace tarvel::shell {
namespace {

namespace fs = std::filesystem;

// A missing file reads as an empty string, which differs from every marker text compared here.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Creates the parent folder first, because some tests place a marker before any start has made the
// run folder.
void write(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

TEST(SessionMarker, TextIsCompactAndReadsBackInAnyForm) {
  // The quote and the backslash in the path must be escaped in the text and come back unchanged;
  // the negative start time shows that the sign survives.
  SessionRecord record{4321, -5, "/opt/t\"a\\r/Tarvel"};
  EXPECT_EQ(session_marker_text(record), R"({"pid":4321,"started_ms":-5,"executable":"/opt/t\"a\\r/Tarvel"})");
  EXPECT_EQ(std::get<SessionRecord>(parse_session_marker(session_marker_text(record))), record);

  // The pid bounds are tested on both sides: 4294967295 still fits 32 bits, 4294967296 and -1 do
  // not. An empty executable is accepted, a number in its place is not.
  const struct {
    const char* text;
    std::optional<SessionRecord> record;  // none: unreadable
  } cases[] = {
      {R"({"executable":"/e","started_ms":1735000000000,"pid":7})", SessionRecord{7, 1735000000000, "/e"}},
      {R"([7, 1735000000000, "/e"])", SessionRecord{7, 1735000000000, "/e"}},
      {R"({"pid":4294967295,"started_ms":0,"executable":""})", SessionRecord{4294967295u, 0, ""}},
      {"{}", std::nullopt},
      {"{", std::nullopt},
      {"not json", std::nullopt},
      {R"([7, 1, "/e", 4])", std::nullopt},
      {R"({"pid":-1,"started_ms":0,"executable":"/e"})", std::nullopt},
      {R"({"pid":4294967296,"started_ms":0,"executable":"/e"})", std::nullopt},
      {R"({"pid":1.5,"started_ms":0,"executable":"/e"})", std::nullopt},
      {R"({"pid":1,"started_ms":"0","executable":"/e"})", std::nullopt},
      {R"({"pid":1,"started_ms":0,"executable":7})", std::nullopt},
  };
  for (const auto& c : cases) {
    PreviousMarker parsed = parse_session_marker(c.text);
    if (c.record) {
      // Must stop the test on failure, as std::get below throws when another alternative is held.
      ASSERT_TRUE(std::holds_alternative<SessionRecord>(parsed)) << c.text;
      EXPECT_EQ(std::get<SessionRecord>(parsed), *c.record) << c.text;
    } else {
      EXPECT_TRUE(std::holds_alternative<MarkerUnreadable>(parsed)) << c.text;
    }
  }
}

TEST(SessionMarker, WriteReplacesAndRemoveTakesOnlyItsOwnRecord) {
  testing::TempDir dir;
  settings::ScopedDataDirOverride data(dir.path());
  const fs::path path = fs::path(dir.path()) / "run" / "session.json";
  // Before the first start not even the run folder exists, and that counts as absent, not as an
  // error.
  EXPECT_TRUE(std::holds_alternative<MarkerAbsent>(read_session_marker(path).value()));

  MarkerWrite first = write_session_marker(1000);
  ASSERT_TRUE(first.written);
  EXPECT_TRUE(std::holds_alternative<MarkerAbsent>(first.previous));
  EXPECT_EQ(first.written->pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(read(path), session_marker_text(*first.written));

  // The next start finds the record of the run before it, and no temporary file stays.
  MarkerWrite second = write_session_marker(2000);
  ASSERT_TRUE(second.written);
  EXPECT_EQ(std::get<SessionRecord>(second.previous), *first.written);
  // Counts the entries of the run folder; a temporary file left by the replacement would make it
  // 2.
  EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator()), 1);

  // The older run ends after a successor wrote its own record: the file is the successor's.
  remove_session_marker(*first.written);
  // The first record differs from the file only in its start time, 1000 against 2000, and that is
  // enough to keep the file.
  EXPECT_EQ(read(path), session_marker_text(*second.written));
  // The same record with the path written another way is still this run's.
  SessionRecord spelled = *second.written;
  // Doubles the last separator, as in /dir//name: unequal as text, equal as a path.
  spelled.executable = fs::path(spelled.executable).parent_path().string() + "//" +
                       fs::path(spelled.executable).filename().string();
  remove_session_marker(spelled);
  EXPECT_FALSE(fs::exists(path));

  write(path, "{}");
  // A damaged marker does not block the write; it is reported as unreadable and replaced.
  MarkerWrite after_damage = write_session_marker(3000);
  EXPECT_TRUE(std::holds_alternative<MarkerUnreadable>(after_damage.previous));
  // A valid record in the array form, but of another process, so the removal must leave it.
  write(path, "[1, 2, \"/other\"]");
  remove_session_marker(*after_damage.written);
  EXPECT_EQ(read(path), "[1, 2, \"/other\"]");
}

TEST(SessionMarker, AFolderInTheWayFailsTheWriteAndLeavesIt) {
  testing::TempDir dir;
  settings::ScopedDataDirOverride data(dir.path());
  const fs::path path = fs::path(dir.path()) / "run" / "session.json";
  // The folder is not empty, so it can be neither read as a marker nor replaced by a file.
  fs::create_directories(path / "inside");
  MarkerWrite write = write_session_marker(1000);
  EXPECT_FALSE(write.written);
  // A failed write reports an absent marker whatever was in the way.
  EXPECT_TRUE(std::holds_alternative<MarkerAbsent>(write.previous));
  EXPECT_TRUE(fs::is_directory(path / "inside"));
}

TEST(SessionMarker, AProgramPathThatIsNotUtf8WritesNoMarker) {
  testing::TempDir dir;
  settings::ScopedDataDirOverride data(dir.path());
  const fs::path path = fs::path(dir.path()) / "run" / "session.json";
  // A readable marker lies there beforehand; it must survive the refusal, and the result must
  // still say absent.
  const std::string earlier = session_marker_text(SessionRecord{7, 5, "/opt/Tarvel"});
  write(path, earlier);
  std::vector<std::string> lines;
  // The sink writes into a local vector, so the earlier sink has to be put back before the vector
  // goes away.
  auto previous_sink = log::set_sink([&](const log::Record& record) {
    lines.push_back(fmt::format("{} {} {}", log::level_name(record.level), record.target, record.message));
  });
  // Here \xe9 opens a sequence that the letter l breaks off, and \xff never occurs in UTF-8.
  MarkerWrite write = write_session_marker(1000, "/opt/T\xe9l\xff/Tarvel");
  log::set_sink(previous_sink);
  EXPECT_FALSE(write.written);
  EXPECT_TRUE(std::holds_alternative<MarkerAbsent>(write.previous));
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "WARNING tarvel_lib::shell 无法记录桌面会话：path contains invalid UTF-8 characters"}));
  // Nothing was written, not even a temporary file.
  EXPECT_EQ(read(path), earlier);
  // The one entry is the earlier marker itself.
  EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator()), 1);
}

TEST(SessionMarker, CrashCheckRunsAfterAMarkerOrARecovery) {
  // Only an absent marker without a recovery skips the check; either sign alone is enough to run
  // it.
  const struct {
    PreviousMarker previous;
    bool recover;
    bool runs;
  } cases[] = {
      {MarkerAbsent{}, false, false},
      {MarkerAbsent{}, true, true},
      {MarkerUnreadable{}, false, true},
      {SessionRecord{1, 2, "/e"}, false, true},
  };
  for (const auto& c : cases) {
    auto check = start_crash_check(c.previous, c.recover, 5);
    ASSERT_EQ(check.has_value(), c.runs) << c.previous.index() << c.recover;
    // Without the system's event log the cause is unknown and never a lack of memory.
    if (check) {
      // Waits for the detached thread, so the check is over before the next row starts.
      EXPECT_FALSE(check->get());
    }
  }
}

}  // namespace
}  // namespace tarvel::shell
