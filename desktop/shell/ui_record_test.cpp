/*
 * Checks which marker paths are accepted, how the last ready version is read back from disk, and
 * what a page's mount report leaves in files, in the log and on the backend. The tests work on
 * real files: Home points HOME and the data folder into a temporary folder, and Mount adds launch
 * options, a recording backend and a log capture on top. A test puts its files and options in
 * place first and then reports, because the report reads both and may overwrite the record.
 */
#include "desktop/shell/ui_record.h"

#include <gtest/gtest.h>
#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "common/json/py_text.h"
#include "common/sys/process.h"
#include "desktop/settings/data_dir.h"
#include "desktop/settings/store_test_support.h"
#include "desktop/shell/fake_backend.h"
#include "tests/helpers/child_process.h"

namespace tarvel::shell {
namespace {

namespace fs = std::filesystem;
using Ops = std::vector<std::string>;

// The stream is a temporary, so it is flushed and closed at the end of the statement and the code
// under test finds the full bytes on disk.
void put(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// A file that cannot be opened gives nullopt and an empty file gives an empty string, so a
// comparison can tell the two apart.
std::optional<std::string> get(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The update channel follows HOME, so HOME points into the test's folder as well.
struct Home {
  testing::TempDir dir;
  settings::ScopedDataDirOverride data{dir.path()};
  fs::path root = dir.path();
  fs::path channel = root / ".local" / "share" / "Tarvel" / "updates" / "commercial";
  // Members are initialised in declaration order, so this has to stay above home_set, which
  // overwrites HOME. The value is copied into a string because a later setenv may invalidate the
  // pointer getenv returned.
  std::optional<std::string> old_home = std::getenv("HOME") ? std::optional<std::string>(std::getenv("HOME")) : std::nullopt;
  // The member exists so that setenv runs while the struct is being built; root must already hold
  // the folder by then.
  bool home_set = ::setenv("HOME", root.c_str(), 1) == 0;
  // An unset HOME is removed again rather than set to an empty text, which programs can tell
  // apart. Two Homes in one test are destroyed in reverse order, so the second puts back the first
  // one's folder and the first puts back the real value.
  ~Home() {
    if (old_home) {
      ::setenv("HOME", old_home->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }
  fs::path record = root / "run" / "desktop-ui.json";
};

TEST(ReadyMarker, OnlyReadyTokensDirectlyInTheChannelFolder) {
  Home home;
  // These two folders exist, so their refusals below come from the comparison with the channel
  // folder. The `updates` folder directly under root is not created, which covers a wrong folder
  // that is missing too.
  fs::create_directories(home.channel / "sub");
  fs::create_directories(home.root / "elsewhere");
  struct Case {
    fs::path path;
    bool valid;
  };
  // After `ready-` the table accepts ASCII letters, digits and hyphens, at least one of them; an
  // underscore, a UTF-8 letter and a stray byte are refused. `sub/../ready-x` passes because its
  // folder resolves back to the channel folder.
  const Case cases[] = {
      {home.channel / "ready-abc-123", true},
      {home.channel / "ready-ABC9", true},
      {home.channel / "sub" / ".." / "ready-x", true},
      {home.channel / "ready-", false},
      {home.channel / "ready-a_b", false},
      {home.channel / "ready-\xc3\xa4", false},
      {home.channel / "ready-a\xff", false},
      {home.channel / "job-abc", false},
      {home.channel / "sub" / "ready-abc", false},
      {home.root / "elsewhere" / "ready-abc", false},
      {home.root / "updates" / "ready-abc", false},
      {"ready-abc", false},
  };
  for (const Case& c : cases) {
    auto checked = check_ready_marker_path(c.path);
    EXPECT_EQ(checked.has_value(), c.valid) << c.path;
    if (checked) {
      // The result is rebuilt from the canonical folder and the file name: `sub/../ready-x` comes
      // back as `ready-x` directly in the channel folder, without the detour.
      EXPECT_EQ(*checked, fs::canonical(home.channel) / c.path.filename());
    }
  }
}

TEST(ReadyMarker, TheFolderIsComparedInItsCanonicalForm) {
  Home home;
  fs::create_directories(home.channel);
  fs::create_directory_symlink(home.channel, home.root / "link");
  // The path names the folder through a link, yet it passes, and the result carries the link's
  // target instead of the link.
  auto checked = check_ready_marker_path(home.root / "link" / "ready-abc");
  ASSERT_TRUE(checked.has_value());
  EXPECT_EQ(*checked, fs::canonical(home.channel) / "ready-abc");
  // A folder that does not exist yet is compared in its absolute form.
  Home fresh;
  // HOME now points into the second Home, so the channel folder is the one under `fresh`, which
  // nothing has created.
  EXPECT_TRUE(check_ready_marker_path(fresh.channel / "ready-abc").has_value());
  EXPECT_TRUE(check_ready_marker_path(fresh.channel / "." / "ready-abc").has_value());
}

TEST(DesktopUiRecord, ReadsTheJobThenTheRecord) {
  struct Case {
    const char* name;
    std::optional<std::string> job;  // beside the marker ready-t1
    std::optional<std::string> record;
    bool with_marker;
    std::optional<std::string> want;
  };
  // The job counts only with a marker, with a version equal to this build's 0.15.45 and with a
  // text in from_version. Otherwise the record decides: a ready_version key settles the answer
  // even when it is null or a number, and only without that key does `matched` being exactly true
  // hand over `version`. So a job for 0.15.46 is passed over and the record's 0.15.40 is returned.
  const Case cases[] = {
      {"job wins", R"({"version": "0.15.45", "from_version": "0.15.44"})", R"({"ready_version": "0.15.40"})", true,
       "0.15.44"},
      {"job of another release", R"({"version": "0.15.46", "from_version": "0.15.44"})",
       R"({"ready_version": "0.15.40"})", true, "0.15.40"},
      {"job without from_version", R"({"version": "0.15.45"})", R"({"ready_version": "0.15.40"})", true, "0.15.40"},
      {"job from_version not a text", R"({"version": "0.15.45", "from_version": 44})", std::nullopt, true,
       std::nullopt},
      {"job not JSON", "{", R"({"ready_version": "0.15.40"})", true, "0.15.40"},
      {"job without a marker", R"({"version": "0.15.45", "from_version": "0.15.44"})", std::nullopt, false,
       std::nullopt},
      {"ready_version null beats matched", std::nullopt,
       R"({"version": "0.15.45", "matched": true, "ready_version": null})", false, std::nullopt},
      {"ready_version not a text", std::nullopt, R"({"version": "0.15.45", "matched": true, "ready_version": 1})",
       false, std::nullopt},
      {"matched gives version", std::nullopt, R"({"version": "0.15.43", "matched": true})", false, "0.15.43"},
      {"matched not exactly true", std::nullopt, R"({"version": "0.15.43", "matched": 1})", false, std::nullopt},
      {"version not a text", std::nullopt, R"({"version": 15, "matched": true})", false, std::nullopt},
      {"record an array", std::nullopt, R"(["0.15.43"])", false, std::nullopt},
      {"record not JSON", std::nullopt, "ready", false, std::nullopt},
      {"no files", std::nullopt, std::nullopt, false, std::nullopt},
  };
  for (const Case& c : cases) {
    Home home;
    // Job and marker are paired by the token in their names: `ready-t1` leads to `job-t1.json`.
    if (c.job) put(home.channel / "job-t1.json", *c.job);
    if (c.record) put(home.record, *c.record);
    std::optional<fs::path> marker;
    // Only the path is given; the marker file itself is never created here, so the reader cannot
    // depend on its existence.
    if (c.with_marker) marker = home.channel / "ready-t1";
    EXPECT_EQ(read_desktop_ui_record(marker), c.want) << c.name;
  }
}

// The launch options of a start, with the mount task over a recording application object.
struct Mount {
  Home home;
  LaunchOptions options;
  RecordingBackend backend;
  // Shared by the reports of one Mount, which lets a test report twice and see whether the resume
  // is repeated.
  std::once_flag once;
  int shown = 0;
  settings::test::LogCapture logs;

  // The build the launch expects; record_text writes the same value, so the two must change
  // together.
  Mount() { options.expected_ui = "4491821f36"; }
  // Plays one mount message from the page. The context is new on each call, while the backend,
  // options, once flag and counter behind it carry over.
  void report(bool ready, std::optional<std::string> ui, std::optional<std::string> version,
              std::optional<double> drawn_at = std::nullopt) {
    MountContext context{backend, options, [this] {
                           ++shown;
                           return true;
                         },
                         nullptr, &once};
    write_ui_mounted_records(UiMounted{ready, std::move(ui), std::move(version), drawn_at}, context);
  }
  // Both arguments are raw JSON, so a text brings its own quotes and a missing value is the word
  // null. With `null` and `"0.15.43"` the result ends in `"loaded_ui": null, "matched": false,
  // "ready_version": "0.15.43"}`.
  std::string record_text(std::string_view ui, std::string_view ready_version) {
    return fmt::format(R"({{"pid": {}, "version": "0.15.45", "expected_ui": "4491821f36", "loaded_ui": {}, )"
                       R"("matched": {}, "ready_version": {}}})",
                       sys::current_process_id(), ui, ui == "\"4491821f36\"" ? "true" : "false", ready_version);
  }
};

TEST(MountedRecord, WrittenOnlyWhenTheFooterShowsThisVersion) {
  struct Case {
    std::optional<std::string> footer;
    bool written;
  };
  // The version has to stand as a word of its own between white space, where U+3000 and U+00A0
  // count as white space too. `v0.15.45` and `0.15.45-rc.1` contain the digits but are other
  // words.
  const Case cases[] = {
      {"Tarvel 0.15.45 · Linux", true},
      {"0.15.45", true},
      {"Tarvel\u30000.15.45\u00a0· Windows", true},
      {"Tarvel 预览版 · Linux", false},
      {"Tarvel 0.15.45-rc.1 · Linux", false},
      {"Tarvel v0.15.45", false},
      {"", false},
      {std::nullopt, false},
  };
  for (const Case& c : cases) {
    Mount m;
    m.report(true, "4491821f36", c.footer);
    EXPECT_EQ(fs::exists(m.home.record), c.written) << c.footer.value_or("(none)");
    bool logged = false;
    for (const auto& line : m.logs.lines()) logged |= line.starts_with("INFO tarvel.shell: Mounted desktop UI: ");
    EXPECT_EQ(logged, c.written);
  }
}

TEST(MountedRecord, MembersInOrderAndTheSameTextInTheLog) {
  Mount m;
  m.report(true, "4491821f36", "Tarvel 0.15.45 · Linux");
  std::string want = m.record_text("\"4491821f36\"", "\"0.15.45\"");
  EXPECT_EQ(get(m.home.record), want);
  EXPECT_EQ(m.logs.lines(), (Ops{"INFO tarvel.shell: Mounted desktop UI: " + want}));
  // The launch options name no earlier ready version, so this is not an after-update start and
  // nothing is resumed.
  EXPECT_EQ(m.backend.operations(), Ops{});
}

TEST(MountedRecord, TheFirstDrawnMomentFollowsTheRecordInTheLog) {
  Mount m;
  // The moment arrives as a double and is logged as a whole number, without a fraction or an
  // exponent.
  m.report(true, "4491821f36", "Tarvel 0.15.45 · Linux", 1766900000123.0);
  EXPECT_EQ(m.logs.lines(), (Ops{"INFO tarvel.shell: Mounted desktop UI: " + m.record_text("\"4491821f36\"", "\"0.15.45\""),
                                 "INFO tarvel.shell: Desktop UI first drawn: 1766900000123"}));
  // A page of another release writes nothing, this line included.
  Mount other;
  other.report(true, "4491821f36", "Tarvel 0.15.44 · Linux", 1766900000123.0);
  EXPECT_EQ(other.logs.lines(), Ops{});
}

TEST(MountedRecord, AnUnconfirmedPageKeepsThePreviousReadyVersion) {
  struct Case {
    const char* name;
    bool ready;
    std::optional<std::string> ui;
    std::optional<std::string> earlier_record;
    std::optional<std::string> launch_ready;
    std::string want_ui;
    std::string want_ready;
  };
  // The earlier record goes before the launch options, and null is left when neither knows a
  // version. The last case has no ready_version key, so `matched` and `version` supply 0.15.43. In
  // the first two the build is the expected one and `matched` is true, but the page is not ready,
  // so this version is not confirmed.
  const Case cases[] = {
      {"not ready, earlier record", false, "4491821f36", R"({"ready_version": "0.15.44"})", "0.15.40",
       "\"4491821f36\"", "\"0.15.44\""},
      {"not ready, launch options", false, "4491821f36", std::nullopt, "0.15.40", "\"4491821f36\"", "\"0.15.40\""},
      {"other build, nothing known", true, "0000000000", std::nullopt, std::nullopt, "\"0000000000\"", "null"},
      {"no build", true, std::nullopt, R"({"matched": true, "version": "0.15.43"})", std::nullopt, "null",
       "\"0.15.43\""},
  };
  for (const Case& c : cases) {
    Mount m;
    m.options.ready_version = c.launch_ready;
    if (c.earlier_record) put(m.home.record, *c.earlier_record);
    m.report(c.ready, c.ui, "Tarvel 0.15.45 · Linux");
    EXPECT_EQ(get(m.home.record), m.record_text(c.want_ui, c.want_ready)) << c.name;
    EXPECT_EQ(m.backend.operations(), Ops{}) << c.name;
  }
}

TEST(MountedRecord, TheUpdateHandOverWritesTheMarkerAndResumesOnce) {
  Mount m;
  m.options.update_ready = (m.home.channel / "ready-abc-123").string();
  m.options.ready_version = "0.15.44";
  fs::create_directories(m.home.channel);
  // A link at the marker's name is replaced, and the file it points to keeps its bytes.
  put(m.home.root / "precious", "keep me");
  fs::create_symlink(m.home.root / "precious", m.home.channel / "ready-abc-123");
  // The refused start is what makes the window appear; `shown` below counts that.
  m.backend.reply = [](const std::string&, const json::Value&) {
    return json::Value(json::Object{{"ok", json::Value(false)}, {"error", json::Value("没有可用的链路")}});
  };
  m.report(true, "4491821f36", "Tarvel 0.15.45 · Linux");
  // The second report writes the record again but must not start the proxy again, hence the single
  // call and the single showing expected below.
  m.report(true, "4491821f36", "Tarvel 0.15.45 · Linux");
  EXPECT_FALSE(fs::is_symlink(m.home.channel / "ready-abc-123"));
  EXPECT_EQ(get(m.home.channel / "ready-abc-123"), "ready");
  EXPECT_EQ(get(m.home.root / "precious"), "keep me");
  EXPECT_EQ(get(m.home.record), m.record_text("\"4491821f36\"", "\"0.15.45\""));
  EXPECT_EQ(m.backend.operations(), (Ops{R"(call start {"after_update":true})"}));
  EXPECT_EQ(m.shown, 1);
}

TEST(MountedRecord, ResumeShowsTheWindowOnlyWhenItFails) {
  Mount m;
  m.options.ready_version = "0.15.44";
  m.report(true, "4491821f36", "Tarvel 0.15.45 · Linux");
  // The resume follows from ready_version 0.15.44 differing from this build's 0.15.45; no marker
  // path is needed for it.
  EXPECT_EQ(m.backend.operations(), (Ops{R"(call start {"after_update":true})"}));
  EXPECT_EQ(m.shown, 0);
  // Not an after-update start: nothing is resumed.
  Mount plain;
  plain.options.ready_version = "0.15.45";
  plain.report(true, "4491821f36", "Tarvel 0.15.45 · Linux");
  EXPECT_EQ(plain.backend.operations(), Ops{});
}

TEST(MountedRecord, AMarkerThatCannotBeWrittenKeepsTheOldVersionAndDoesNotResume) {
  Mount m;
  m.options.update_ready = (m.home.channel / "ready-abc").string();
  m.options.ready_version = "0.15.44";
  // A folder with something in it cannot be replaced by a file, so writing the marker fails on any
  // account, even for root.
  fs::create_directories(m.home.channel / "ready-abc" / "in-the-way");
  m.report(true, "4491821f36", "Tarvel 0.15.45 · Linux");
  // The build matches, yet ready_version stays at 0.15.44 because the hand-over was not completed.
  EXPECT_EQ(get(m.home.record), m.record_text("\"4491821f36\"", "\"0.15.44\""));
  Ops lines = m.logs.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("WARNING tarvel.shell: 无法写入更新就绪标记: ")) << lines[0];
  EXPECT_EQ(m.backend.operations(), Ops{});
}

// Unlike a marker that fails to be written, a refused path is skipped: the record names 0.15.45 as
// ready and the resume still runs.
TEST(MountedRecord, AnInvalidMarkerPathStillConfirmsThePage) {
  Mount m;
  m.options.update_ready = (m.home.channel / "ready-a_b").string();
  m.options.ready_version = "0.15.44";
  m.report(true, "4491821f36", "Tarvel 0.15.45 · Linux");
  EXPECT_FALSE(fs::exists(m.home.channel / "ready-a_b"));
  EXPECT_EQ(get(m.home.record), m.record_text("\"4491821f36\"", "\"0.15.45\""));
  EXPECT_EQ(m.backend.operations(), (Ops{R"(call start {"after_update":true})"}));
}

TEST(MountedRecord, ARecordThatCannotBeWrittenIsStillLogged) {
  Mount m;
  fs::create_directories(m.home.record);  // a folder where the file belongs
  m.report(true, "4491821f36", "Tarvel 0.15.45 · Linux");
  Ops lines = m.logs.lines();
  // The warning comes first and the mounted line follows it; the size check also guards the two
  // indexed reads.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("WARNING tarvel.shell: 无法写入桌面版本记录: ")) << lines[0];
  EXPECT_TRUE(lines[1].starts_with("INFO tarvel.shell: Mounted desktop UI: "));
}

}  // namespace
}  // namespace tarvel::shell
