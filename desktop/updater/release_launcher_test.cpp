/*
 * Checks run_update_child, which decides whether a start goes on in this program or is handed to
 * the active release. The fixture lays out an installed program and a release in a temporary home,
 * and a fake HandoverProcess takes the place of the system. Its start just notes the argument list
 * in started, so a test sees what would have run. The tests tell three results apart: handed over,
 * kept here, and an error.
 */
#include "desktop/updater/release_launcher.h"

#include <gtest/gtest.h>

#include "common/json/py_text.h"
#include "desktop/updater/test_feed.h"

namespace tarvel::updater {
namespace {

namespace fs = std::filesystem;
using test::write_text;
using Argv = std::vector<std::string>;

// A record's text as the programs write it.
std::string dumps(json::Object object) { return json::py_json_dumps(json::Value(std::move(object)), {}); }

class HandoverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    installed = fs::path(folder.path()) / "Tarvel";
    write_text(installed, "#!/bin/sh\n");
    // The folder is named like a SHA-256 digest, 64 hexadecimal digits, and release.json beside
    // the program gives its version.
    release = home.channel() / "releases" / std::string(64, 'b') / "Tarvel" / "Tarvel";
    write_text(release, "#!/bin/sh\n");
    write_text(release.parent_path() / "release.json", R"({"version": "0.16.0"})");
  }
  HandoverProcess process(Argv arguments, const fs::path& running, bool admin = false) {
    HandoverProcess p;
    p.arguments = std::move(arguments);
    p.admin = admin;
    p.current_program = [running]() -> std::expected<fs::path, settings::AppError> { return running; };
    // The closure holds this, so the process must not outlive the fixture.
    p.start = [this](const Argv& argv) -> std::expected<void, settings::AppError> {
      started.push_back(argv);
      return {};
    };
    return p;
  }
  void record(const std::string& text) { write_text(home.channel() / "active.json", text); }

  test::UpdateHome home;
  testing::TempDir folder;
  fs::path installed, release;
  std::vector<Argv> started;
};

// The release path comes first, the arguments follow in order with the empty one kept, and
// --update-child goes last. A start that already carries that mark stays where it is, as the next
// test shows, so a start cannot be passed on endlessly.
TEST_F(HandoverTest, OrdinaryStartRunsTheActiveRelease) {
  record(dumps({{"active", release.string()},
                {"previous", installed.string()},
                {"version", "0.16.0"},
                {"from_version", "0.15.45"}}));
  auto handed = run_update_child(process({"--tray", "a b", ""}, installed));
  ASSERT_TRUE(handed);
  EXPECT_TRUE(*handed);
  EXPECT_EQ(started, (std::vector<Argv>{{release.string(), "--tray", "a b", "", "--update-child"}}));
}

TEST_F(HandoverTest, StartsThatKeepRunningHere) {
  const std::string good = dumps({{"active", release.string()},
                                  {"previous", installed.string()},
                                  {"version", "0.16.0"},
                                  {"from_version", "0.15.45"}});
  const fs::path link = fs::path(folder.path()) / "link";
  // The link leads to the good release, so it is being a link that keeps the start here.
  fs::create_symlink(release, link);
  struct Case {
    const char* name;
    std::string record;
    Argv arguments;
    fs::path running;
    bool admin;
  };
  const Case cases[] = {
      {"as administrator", good, {"--tray"}, installed, true},
      {"already handed over", good, {"--tray", "--update-child"}, installed, false},
      {"no record", "", {}, installed, false},
      {"no active member", dumps({{"previous", installed.string()}}), {}, installed, false},
      {"the running program is the active one", good, {}, release, false},
      {"the active program is gone", dumps({{"active", (fs::path(folder.path()) / "gone").string()}}), {},
       installed, false},
      {"the active program is a link", dumps({{"active", link.string()}}), {}, installed, false},
      // A newer installer replaced the installed program after the update.
      {"older than the running program",
       dumps({{"active", release.string()}, {"version", "0.15.40"}, {"from_version", "0.15.30"}}), {}, installed,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty record text writes nothing, so the file of the case before must go for "no record"
    // to be true.
    fs::remove(home.channel() / "active.json");
    if (!c.record.empty()) record(c.record);
    auto handed = run_update_child(process(c.arguments, c.running, c.admin));
    ASSERT_TRUE(handed) << handed.error().message;
    EXPECT_FALSE(*handed);
    // started is not cleared between cases: one wrong start would fail the later ones too.
    EXPECT_TRUE(started.empty());
  }
}

TEST_F(HandoverTest, FailuresAreErrorsAndTheStartContinues) {
  record("{broken");
  auto unreadable = run_update_child(process({}, installed));
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().code, settings::ErrorCode::invalid_json);

  // The active member alone is enough to reach the start, whose refusal must come back as an error
  // and not as false.
  record(dumps({{"active", release.string()}}));
  HandoverProcess failing = process({}, installed);
  failing.start = [](const Argv&) -> std::expected<void, settings::AppError> {
    return std::unexpected(settings::AppError::io(sys::IoError::of_kind(sys::IoErrorKind::PermissionDenied)));
  };
  auto refused = run_update_child(failing);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, settings::ErrorCode::permission_denied);
}

}  // namespace
}  // namespace tarvel::updater
