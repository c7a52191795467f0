/*
 * Runs the installer against real files in temporary folders, from the byte checks up to
 * install_client calls that end before any download starts. FakeHost and FakeWindow take the
 * application's place: a test sets the stop flag or the dialog's answer first, then reads back the
 * progress and dialog requests they recorded. InstallerFolder tests drive InstallerStream (open,
 * then feed, then finish) and unpack_client_archive directly and look at what is left on disk.
 * InstallerRows tests go through install_client, and digests_are must write the endpoints file
 * before the rows are asked for.
 */
#include "desktop/clients/installer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <zip.h>

#include <atomic>
#include <fstream>
#include <regex>
#include <sstream>

#include <fmt/format.h>
#include <unistd.h>

#include <set>

#include "common/crypto/digest.h"
#include "common/json/compact.h"
#include "desktop/settings/data_dir.h"
#include "desktop/clients/ai_client.h"

namespace tarvel::clients {
namespace {

namespace fs = std::filesystem;

// Records what the installer does to its host. Nothing here changes `stop` except the test itself,
// so a cancel stays raised until the host is gone.
class FakeHost : public InstallerHost {
 public:
  // Notes the call without lowering `stop`, so a test can tell that the installer asked for the
  // reset even though the flag still reads true.
  void clear_cancel() override { cleared = true; }
  bool stop_requested() override { return stop.load(); }
  settings::WindowHost* main_window() override { return window; }
  void report_progress(json::Value update) override { progress.push_back(std::move(update)); }

  std::atomic<bool> stop{false};
  bool cleared = false;
  // Null plays the time before the main window exists.
  settings::WindowHost* window = nullptr;
  std::vector<json::Value> progress;
};

// Answers a save dialog at once with `answer`; an empty answer is the user closing the dialog.
// Each request is kept, so an empty `asked` proves that no save dialog was opened.
class FakeWindow : public settings::WindowHost {
 public:
  std::optional<fs::path> save_file_dialog(const settings::FileDialogRequest& options) override {
    asked.push_back(options);
    return answer;
  }
  std::optional<fs::path> open_file_dialog(const settings::FileDialogRequest&) override { return std::nullopt; }

  std::optional<fs::path> answer;
  std::vector<settings::FileDialogRequest> asked;
};

// A file that is missing or can't be opened reads as an empty string, so comparing with non-empty
// text also proves that the file exists.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Replaces any earlier content; the stream closes on return, so the bytes are in the file before
// the next step reads it.
void write_all(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

// Gives the lower-case hexadecimal form that InstallerStream::Options expects in `sha256`.
std::string sha256_hex(std::string_view bytes) {
  auto digest = crypto::sha256(crypto::ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  return crypto::hex_lower(crypto::ByteView(digest.data(), digest.size()));
}

// Lists the names directly inside `folder` that start with the prefix temporary_download_name
// gives. An empty list means that every temporary file was renamed or removed.
std::vector<std::string> leftovers(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    std::string name = entry.path().filename().string();
    if (name.starts_with(".tmp")) names.push_back(name);
  }
  return names;
}

unsigned mode_of(const fs::path& path) {
  // Zeroed first, so a path that can't be examined reads as mode 0. The mask below drops the file
  // type and keeps the permission and special bits.
  struct stat st{};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

std::string zone_mark_of(const fs::path& path) {
  char buffer[64] = {};
  // The call gives a negative result when the attribute is absent or longer than the buffer, and
  // both come back as an empty string. The length is passed on because the value has no
  // terminating zero.
  ssize_t n = ::getxattr(path.c_str(), "user.Zone.Identifier", buffer, sizeof buffer);
  return n < 0 ? std::string() : std::string(buffer, static_cast<std::size_t>(n));
}

// Builds the exact update the installer is expected to report. An unannounced length appears as a
// null `total`, not as a missing key.
json::Value progress(std::uint64_t received, std::optional<std::uint64_t> total) {
  return json::Object{{"download", json::Object{{"received", json::Value::u64(received)},
                                                {"total", total ? json::Value::u64(*total) : json::Value()}}}};
}

// Gives each test an empty folder of its own. The process id keeps parallel runs apart and the
// counter keeps tests of one process apart.
class InstallerFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = fs::temp_directory_path() / fmt::format("tarvel-installer-{}-{}", ::getpid(), counter++);
    fs::create_directories(folder);
  }
  void TearDown() override { fs::remove_all(folder); }

  static inline int counter = 0;
  fs::path folder;
};

// The signature must fit the kind as well as be a known one: ZIP bytes fail as an exe, and "MZ"
// fails as a zip. "PK\x05\x06" is also refused; it is how a ZIP file without any members begins.
// The ELF literals are split after \x7f because the following E would otherwise be read as part of
// the hexadecimal escape.
TEST(PackageFormat, EachKindAcceptsOnlyItsOwnMagic) {
  struct Case {
    PackageKind kind;
    std::string_view bytes;
    bool matches;
  } cases[] = {
      {PackageKind::exe, "MZ\x90\x00", true},
      {PackageKind::exe, std::string_view("\x7f" "ELF", 4), true},
      {PackageKind::exe, "<htm", false},
      {PackageKind::exe, std::string_view("PK\x03\x04", 4), false},
      {PackageKind::exe, std::string_view("\x7f" "ELX", 4), false},
      {PackageKind::zip, std::string_view("PK\x03\x04", 4), true},
      {PackageKind::zip, "MZ\x90\x00", false},
      {PackageKind::zip, std::string_view("PK\x05\x06", 4), false},
      {PackageKind::msix, std::string_view("PK\x03\x04", 4), true},
      {PackageKind::msix, "<!DO", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(package_format_matches(c.kind, c.bytes), c.matches) << package_kind_text(c.kind) << " " << c.bytes;
  }
}

// Only the part after the last dot counts: "a.msix.exe" is an exe, "x." has an empty extension,
// and ".msix" is a bare name whose leading dot starts no extension.
TEST(PackageExtension, ComparesTheLastExtensionWithoutCase) {
  struct Case {
    std::string_view path;
    PackageKind kind;
    bool matches;
  } cases[] = {
      {"/home/u/CLAUDE.MSIX", PackageKind::msix, true},
      {"/home/u/Claude-Setup.msix", PackageKind::msix, true},
      {"/home/u/Claude.exe", PackageKind::msix, false},
      {"/home/u/a.msix.exe", PackageKind::msix, false},
      {"/home/u/.msix", PackageKind::msix, false},
      {"/home/u/msix", PackageKind::msix, false},
      {"/home/u/x.", PackageKind::exe, false},
      {"/home/u/ChatGPT-Setup.EXE", PackageKind::exe, true},
  };
  for (const auto& c : cases) EXPECT_EQ(has_package_extension(c.path, c.kind), c.matches) << c.path;
}

TEST(InstallerTable, KindsDigestsAndEntriesFollowTheRows) {
  struct Case {
    std::string_view client;
    bool cli;
    PackageKind kind;
    // Whether the row carries a `sha256` at all. An empty string still counts as pinned, so this
    // column holds whether or not the build was given digests.
    bool pinned;
    std::size_t entries;
  } cases[] = {
      {"claude", true, PackageKind::exe, true, 0},      {"chatgpt", true, PackageKind::zip, true, 3},
      {"antigravity", true, PackageKind::exe, true, 0}, {"claude", false, PackageKind::msix, false, 0},
      {"chatgpt", false, PackageKind::exe, false, 0},   {"antigravity", false, PackageKind::exe, true, 0},
  };
  for (const auto& c : cases) {
    InstallerRow row = installer_row(c.client, c.cli);
    SCOPED_TRACE(fmt::format("{}/{}", c.client, c.cli));
    EXPECT_EQ(row.kind, c.kind);
    EXPECT_EQ(row.sha256.has_value(), c.pinned);
    EXPECT_EQ(row.entries.size(), c.entries);
    EXPECT_TRUE(row.url.starts_with("https://")) << row.url;
    // A pinned row is offered only when this build was given its digest.
    EXPECT_EQ(installer_available(c.client, c.cli), !c.pinned || !row.sha256->empty());
  }
}

// The rows as a build configured without digests has them, and as one given them has.
class InstallerRows : public ::testing::Test {
 protected:
  // Points the table at an endpoints file that doesn't exist until digests_are writes it. The data
  // directory is redirected too, so CLI installs would land below this folder instead of in the
  // user's own data.
  void SetUp() override {
    folder = fs::temp_directory_path() / fmt::format("tarvel-installer-rows-{}", ::getpid());
    fs::create_directories(folder / "data");
    ::setenv("TARVEL_TEST_ENDPOINTS", (folder / "endpoints.json").c_str(), 1);
    data.emplace(folder / "data");
  }
  void TearDown() override {
    // The override ends before the folder it points to is deleted.
    data.reset();
    ::unsetenv("TARVEL_TEST_ENDPOINTS");
    fs::remove_all(folder);
  }
  // Rewrites the whole endpoints file with one digest for the four pinned rows. A null digest
  // plays a build configured without any; a string plays one that was given them. The two desktop
  // rows that aren't pinned are left out.
  void digests_are(const json::Value& digest) {
    json::Object rows;
    for (std::string_view key : {"claude/cli", "chatgpt/cli", "antigravity/cli", "antigravity/desktop"}) {
      // A loopback address, so a request made by mistake would stay on this machine.
      rows.push_back(std::string(key), json::Object{{"url", "https://127.0.0.1:1/never"}, {"sha256", digest}});
    }
    // The temporary stream is destroyed at the end of this statement, which flushes the file
    // before the caller asks for a row.
    std::ofstream(folder / "endpoints.json") << json::compact_json(json::Object{{"client_downloads", std::move(rows)}}, {});
  }

  fs::path folder;
  std::optional<settings::ScopedDataDirOverride> data;
};

TEST_F(InstallerRows, APinnedRowWithoutItsDigestIsRefusedBeforeAnyFolderDialogOrRequest) {
  struct Case {
    std::string_view client;
    bool cli;
    std::string_view text;
  } cases[] = {
      {"claude", true, "此版本未内置 Claude Code CLI 安装包的 SHA-256，无法自动安装；请按官方说明安装后重新检测。"},
      {"chatgpt", true, "此版本未内置 Codex CLI 安装包的 SHA-256，无法自动安装；请按官方说明安装后重新检测。"},
      {"antigravity", true, "此版本未内置 Antigravity CLI 安装包的 SHA-256，无法自动安装；请按官方说明安装后重新检测。"},
      {"antigravity", false,
       "此版本未内置 Antigravity 桌面端安装包的 SHA-256，无法自动下载；请从官网下载安装后重新检测。"},
  };
  digests_are(json::Value());
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}/{}", c.client, c.cli));
    FakeHost host;
    FakeWindow window;
    // A name the extension check would accept, so a desktop row that slipped past the refusal
    // would go on to download instead of stopping at another error.
    window.answer = folder / "Antigravity-Setup.exe";
    host.window = &window;
    auto reply = install_client(host, json::Object{{"client", std::string(c.client)}, {"mode", c.cli ? "cli" : "desktop"}});
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().code, settings::ErrorCode::action_refused);
    EXPECT_EQ(reply.error().message, c.text);
    EXPECT_FALSE(installer_available(c.client, c.cli));
    // The refusal has to come before the dialog: the user shouldn't pick a place for a file that
    // can't be fetched.
    EXPECT_TRUE(window.asked.empty());
    EXPECT_TRUE(host.progress.empty());
  }
  // CLI installs would create this folder, so its absence shows that the refusal also comes before
  // any change on disk.
  EXPECT_FALSE(fs::exists(folder / "data" / "clients"));
  // The two installers that come unverified stay on offer.
  EXPECT_TRUE(installer_available("claude", false));
  EXPECT_TRUE(installer_available("chatgpt", false));

  // The same process now sees the other kind of build, which works only if the rows are read again
  // on each call and not kept from the first one.
  digests_are(json::Value(std::string(64, 'a')));
  for (const auto& c : cases) EXPECT_TRUE(installer_available(c.client, c.cli)) << c.client << "/" << c.cli;
}

TEST(TemporaryName, SixLettersOrDigitsAfterTmp) {
  std::regex shape("\\.tmp[A-Za-z0-9]{6}");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string name = temporary_download_name();
    EXPECT_TRUE(std::regex_match(name, shape)) << name;
    seen.insert(name);
  }
  // The names are random, so a rare repeat is tolerated; a constant or a short cycle of names
  // would fail here.
  EXPECT_GT(seen.size(), 190u);
}

struct StreamCase {
  std::string_view name;
  std::vector<std::string> pieces;
  std::optional<std::uint64_t> total;
  // None leaves the body unverified, while an empty string is a pin without a value and must fail.
  std::optional<std::string> sha256;
  std::optional<std::string> error;  // none: the target holds the body
};

TEST_F(InstallerFolder, StreamKeepsOnlyACheckedBodyAndNeverLeavesItsTemporaryFile) {
  // 2 + 300,000 + 3 = 300,005 bytes, cut below into pieces of 1, 150,000 and 150,004. The one-byte
  // piece ends inside the signature, so the stream has to hold it back until four bytes have
  // arrived.
  const std::string body = std::string("MZ").append(300'000, 'x').append("end");
  const std::string truth = sha256_hex(body);
  std::vector<std::string> halves{body.substr(0, 1), body.substr(1, 150'000), body.substr(150'001)};
  StreamCase cases[] = {
      {"verified", halves, body.size(), truth, std::nullopt},
      {"unannounced and unpinned", halves, std::nullopt, std::nullopt, std::nullopt},
      {"wrong digest", halves, body.size(), std::string(64, '0'), std::string(kDigestMismatch)},
      {"pinned without a value", halves, body.size(), std::string(), std::string(kDigestMismatch)},
      {"a page instead", {"<html><body>sorry</body></html>"}, std::nullopt, std::nullopt,
       std::string(kPackageFormatMismatch)},
      {"shorter than announced", {body.substr(0, 1000)}, body.size(), std::nullopt, std::string(kDownloadInterrupted)},
      {"longer than announced", {body}, 1000, std::nullopt, std::string(kDownloadInterrupted)},
      {"ends inside the magic", {"MZ"}, std::nullopt, std::nullopt, std::string("failed to fill whole buffer")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path target = folder / "claude.exe";
    // An earlier file at the target lets the failing cases show that it is left untouched until
    // every check has passed.
    write_all(target, "earlier build");
    FakeHost host;
    InstallerStream stream(host, target, {PackageKind::exe, c.total, c.sha256, 0755});
    ASSERT_TRUE(stream.open().has_value());
    EXPECT_EQ(leftovers(folder).size(), 1u);
    bool fed = true;
    // Stops feeding at the first false, as a caller must.
    for (const auto& piece : c.pieces) fed = fed && stream.feed(piece);
    // Reading the failure is valid because `stop` is never raised here: a false from feed can then
    // only mean an error, not a cancel.
    auto done = fed ? stream.finish() : std::unexpected(*stream.failure());
    if (!c.error) {
      ASSERT_TRUE(done.has_value()) << done.error().message;
      EXPECT_EQ(*done, body.size());
      EXPECT_EQ(read_all(target), body);
      EXPECT_EQ(mode_of(target), 0755u);
      EXPECT_EQ(zone_mark_of(target), kZoneIdentifier);
      // Only the first and the last update are certain. Those between depend on kProgressInterval
      // and on how fast the test runs.
      ASSERT_GE(host.progress.size(), 2u);
      // The first update comes once the four signature bytes are checked, before the rest of that
      // piece is counted.
      EXPECT_EQ(host.progress.front(), progress(4, c.total));
      // The full count must be reported even if the interval since the last update hasn't passed,
      // or the page would stop short of the end.
      EXPECT_EQ(host.progress.back(), progress(body.size(), c.total));
    } else {
      ASSERT_FALSE(done.has_value());
      EXPECT_EQ(done.error().message, *c.error);
      EXPECT_EQ(read_all(target), "earlier build");
    }
    // Holds on both paths: success renames the temporary file, failure removes it. The stream is
    // still alive here, so this doesn't rely on its destructor.
    EXPECT_EQ(leftovers(folder), std::vector<std::string>{});
  }
}

TEST_F(InstallerFolder, CancelStopsBeforeTheNextPieceAndDropsTheTemporaryFile) {
  fs::path target = folder / "agy.exe";
  write_all(target, "kept");
  FakeHost host;
  InstallerStream stream(host, target, {PackageKind::exe, std::nullopt, std::nullopt, 0755});
  ASSERT_TRUE(stream.open().has_value());
  EXPECT_TRUE(stream.feed("MZ-first"));
  host.stop = true;
  // The flag is looked at before the piece is taken, so the count below stays at the 8 bytes of
  // "MZ-first".
  EXPECT_FALSE(stream.feed("second"));
  EXPECT_TRUE(stream.cancelled());
  EXPECT_EQ(stream.received(), 8u);
  EXPECT_EQ(leftovers(folder), std::vector<std::string>{});
  EXPECT_EQ(read_all(target), "kept");
}

TEST_F(InstallerFolder, ATargetWithoutAFolderIsRefused) {
  FakeHost host;
  // A bare file name has no parent folder to put the temporary file in, so open refuses it before
  // anything is created.
  InstallerStream stream(host, "claude.msix", {PackageKind::msix, std::nullopt, std::nullopt, 0600});
  auto opened = stream.open();
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().message, kInvalidSaveLocation);
}

TEST_F(InstallerFolder, DesktopPackagesNeverGetAnExecuteBit) {
  fs::path target = folder / "ChatGPT-Setup.exe";
  FakeHost host;
  InstallerStream stream(host, target, {PackageKind::exe, std::nullopt, std::nullopt, 0600});
  ASSERT_TRUE(stream.open().has_value());
  ASSERT_TRUE(stream.feed("MZ unverified installer"));
  ASSERT_TRUE(stream.finish().has_value());
  // Checks just the three execute bits, since a downloaded desktop installer is only saved and
  // must not become runnable by itself.
  EXPECT_EQ(mode_of(target) & 0111, 0u);
}

// A ZIP archive of the named members, written with libzip.
void write_zip(const fs::path& path, const std::vector<std::pair<std::string, std::string>>& members) {
  int code = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  ASSERT_NE(archive, nullptr);
  for (const auto& [name, data] : members) {
    // The last argument 0 leaves the buffer with the caller, and libzip reads it only in
    // zip_close. `members` therefore has to outlive that call, which it does as the caller's
    // argument.
    zip_source_t* source = zip_source_buffer(archive, data.data(), data.size(), 0);
    // The result is the new member's index, so 0 is a success. From here the archive owns the
    // source.
    ASSERT_GE(zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8), 0);
  }
  // The file is written by this call, not by the additions before it.
  ASSERT_EQ(zip_close(archive), 0);
}

// Made-up names in the table's order: command runner, sandbox setup, program. They share nothing
// with the file names on disk, so the position decides what each one is saved as.
const std::vector<std::string> kEntries{"runner-entry", "sandbox-entry", "codex-entry"};

TEST_F(InstallerFolder, ArchiveUnpacksItsThreeProgramsInOrder) {
  // 400,002 bytes, more than three times kDownloadBlock, so a copy that stopped after one block
  // would show.
  std::string big = std::string("MZ").append(400'000, 'c');
  fs::path archive = folder / "codex.zip";
  // The members are stored in another order than kEntries and with one extra, so entries have to
  // be found by name.
  write_zip(archive, {{"codex-entry", big}, {"runner-entry", "MZ runner"},
                      {"sandbox-entry", std::string("\x7f" "ELF sandbox", 11)}, {"other", "ignored"}});
  FakeHost host;
  auto unpacked = unpack_client_archive(host, archive, folder, kEntries);
  ASSERT_TRUE(unpacked.has_value()) << unpacked.error().message;
  ASSERT_TRUE(unpacked->has_value());
  EXPECT_EQ(read_all(folder / "codex.exe"), big);
  EXPECT_EQ(read_all(folder / "codex-command-runner.exe"), "MZ runner");
  EXPECT_EQ(read_all(folder / "codex-windows-sandbox-setup.exe"), std::string("\x7f" "ELF sandbox", 11));
  for (std::string_view name : {"codex.exe", "codex-command-runner.exe", "codex-windows-sandbox-setup.exe"}) {
    EXPECT_EQ(mode_of(folder / name), 0755u) << name;
    EXPECT_EQ(zone_mark_of(folder / name), kZoneIdentifier) << name;
  }
  EXPECT_FALSE(fs::exists(folder / "other"));
  EXPECT_EQ(leftovers(folder), std::vector<std::string>{});
  // Unpacking sends no updates of its own; progress belongs to the download.
  EXPECT_TRUE(host.progress.empty());
}

// Entries are handled one after another with no rollback. If the second is missing, the runner is
// already in place and stays, while codex.exe, the last one, is never written. An empty entry
// counts as a wrong format here, unlike a download that ends inside its signature.
TEST_F(InstallerFolder, ArchiveFailuresStopAtTheEntryThatFails) {
  struct Case {
    std::string_view name;
    std::vector<std::pair<std::string, std::string>> members;
    std::string error;
    bool runner_in_place;
  } cases[] = {
      {"second entry missing", {{"runner-entry", "MZ r"}, {"codex-entry", "MZ c"}}, std::string(kArchiveEntryMissing),
       true},
      {"entry is no program", {{"runner-entry", "#!/bin/sh"}, {"sandbox-entry", "MZ s"}, {"codex-entry", "MZ c"}},
       std::string(kPackageFormatMismatch), false},
      {"empty entry", {{"runner-entry", ""}, {"sandbox-entry", "MZ s"}, {"codex-entry", "MZ c"}},
       std::string(kPackageFormatMismatch), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each case from an empty folder: the first one leaves codex-command-runner.exe behind,
    // and the next ones expect it to be absent.
    fs::remove_all(folder);
    fs::create_directories(folder);
    fs::path archive = folder / "codex.zip";
    write_zip(archive, c.members);
    FakeHost host;
    auto unpacked = unpack_client_archive(host, archive, folder, kEntries);
    ASSERT_FALSE(unpacked.has_value());
    EXPECT_EQ(unpacked.error().message, c.error);
    EXPECT_EQ(fs::exists(folder / "codex-command-runner.exe"), c.runner_in_place);
    EXPECT_FALSE(fs::exists(folder / "codex.exe"));
    EXPECT_EQ(leftovers(folder), std::vector<std::string>{});
  }
}

TEST_F(InstallerFolder, ArchiveThatIsNoZipReportsTheReadersText) {
  fs::path archive = folder / "codex.zip";
  // Carries the ZIP signature, so it would pass the format check of a download; only opening it as
  // an archive shows that it isn't one.
  write_all(archive, "PK\x03\x04 but nothing more");
  FakeHost host;
  auto unpacked = unpack_client_archive(host, archive, folder, kEntries);
  ASSERT_FALSE(unpacked.has_value());
  EXPECT_EQ(unpacked.error().message, "Not a zip archive");
}

TEST_F(InstallerFolder, ArchiveCancelledBeforeAnEntryKeepsNothingOfIt) {
  fs::path archive = folder / "codex.zip";
  write_zip(archive, {{"runner-entry", "MZ r"}, {"sandbox-entry", "MZ s"}, {"codex-entry", "MZ c"}});
  FakeHost host;
  host.stop = true;
  auto unpacked = unpack_client_archive(host, archive, folder, kEntries);
  ASSERT_TRUE(unpacked.has_value());
  // A cancel is no error: the outer result holds a value and the optional inside it is empty.
  EXPECT_FALSE(unpacked->has_value());
  EXPECT_FALSE(fs::exists(folder / "codex-command-runner.exe"));
  EXPECT_EQ(leftovers(folder), std::vector<std::string>{});
}

// The Antigravity installer pinned, as a packager pins it at configure time.
TEST_F(InstallerRows, DesktopModeAsksWhereToSaveBeforeAnyDownload) {
  // Without a digest the antigravity case would be refused before it reached the dialog.
  digests_are(json::Value(std::string(64, 'a')));
  struct Case {
    std::string_view client;
    bool window;
    std::optional<fs::path> answer;
    std::optional<std::string> error;  // none: cancelled
  } cases[] = {
      {"claude", false, std::nullopt, std::string(settings::window_not_ready)},
      {"claude", true, std::nullopt, std::nullopt},
      {"claude", true, fs::path("/tmp/Claude.exe"), std::string("安装包扩展名应为 .msix。")},
      {"chatgpt", true, fs::path("/tmp/ChatGPT.msix"), std::string("安装包扩展名应为 .exe。")},
      {"antigravity", true, fs::path("/tmp/.exe"), std::string("安装包扩展名应为 .exe。")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.client, c.answer ? c.answer->string() : "none"));
    FakeHost host;
    FakeWindow window;
    window.answer = c.answer;
    if (c.window) host.window = &window;
    host.stop = true;  // a leftover cancel from an earlier download
    auto reply = install_client(host, json::Object{{"client", std::string(c.client)}, {"mode", "desktop"}});
    // The reset is expected in every case, even where the call then fails, so an old cancel can't
    // end the next download.
    EXPECT_TRUE(host.cleared);
    if (c.error) {
      ASSERT_FALSE(reply.has_value());
      EXPECT_EQ(reply.error().message, *c.error);
    } else {
      ASSERT_TRUE(reply.has_value()) << reply.error().message;
      // Closing the dialog gives the same reply as cancelling a running download.
      EXPECT_EQ(*reply, json::Value(json::Object{{"cancelled", true}}));
    }
  }
}

TEST_F(InstallerRows, SaveDialogNamesTheClientAndItsPackage) {
  digests_are(json::Value(std::string(64, 'a')));
  struct Case {
    std::string_view client;
    std::string title;
    std::string file_name;
    std::string extension;
  } cases[] = {
      {"claude", "保存 Claude 安装包", "Claude-Setup.msix", "msix"},
      {"chatgpt", "保存 ChatGPT 安装包", "ChatGPT-Setup.exe", "exe"},
      {"antigravity", "保存 Antigravity 安装包", "Antigravity-Setup.exe", "exe"},
  };
  for (const auto& c : cases) {
    FakeHost host;
    FakeWindow window;
    // `answer` stays empty, so each call ends as cancelled once its request has been recorded, and
    // nothing is downloaded.
    host.window = &window;
    // A mode other than "cli", or none, is desktop mode.
    json::Value payload = c.client == "chatgpt" ? json::Value(json::Object{{"client", "chatgpt"}, {"mode", 1}})
                                                : json::Value(json::Object{{"client", std::string(c.client)}});
    ASSERT_TRUE(install_client(host, payload).has_value());
    ASSERT_EQ(window.asked.size(), 1u) << c.client;
    const auto& asked = window.asked[0];
    EXPECT_EQ(asked.title, c.title);
    EXPECT_EQ(asked.file_name, c.file_name);
    ASSERT_EQ(asked.filters.size(), 1u);
    EXPECT_EQ(asked.filters[0].name, "Windows 安装包");
    EXPECT_EQ(asked.filters[0].extensions, std::vector<std::string>{c.extension});
  }
}

// Identifiers are matched exactly: another case, another name, a number and null are all refused.
// The flag stays untouched, so a bad request can't wipe out a cancel meant for a running download.
TEST(InstallClient, UnknownClientsAreRefusedBeforeTheCancelFlagIsTouched) {
  for (const json::Value& client : {json::Value("codex"), json::Value(3), json::Value(), json::Value("Claude")}) {
    FakeHost host;
    auto reply = install_client(host, json::Object{{"client", client}, {"mode", "cli"}});
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().message, kUnsupportedClient);
    EXPECT_FALSE(host.cleared);
  }
}

}  // namespace
}  // namespace tarvel::clients
