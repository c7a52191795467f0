/*
 * Exercises the release records against real files in a temporary home that test::UpdateHome
 * provides. Most tests write records or release folders, call one function and look at its result
 * or at what is left on disk. The name rules, the active versions and the pruning are driven by
 * tables, where a row gives the input and the expected answer. Two tests reach outside the
 * process: the hashing test runs a child with little address space, and the duplicate key test
 * asks Python for the same answers.
 */
#include "desktop/updater/release_records.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>

#include "common/crypto/digest.h"
#include "common/json/reader.h"
#include "desktop/updater/test_feed.h"
#include "tests/helpers/python_lines.h"
#include "tests/helpers/sanitizers.h"

namespace tarvel::updater {
namespace {

namespace fs = std::filesystem;
using test::sha256_hex;
using test::write_text;

// The result is taken without a check, so the text must be valid JSON.
json::Value parse(std::string_view text) { return *json::parse_json_text(text); }

TEST(UpdateChannel, LiesUnderTheHomeWhateverTheDataFolder) {
  test::UpdateHome home;
  EXPECT_EQ(update_channel_dir(), home.home() / ".local" / "share" / "Tarvel" / "updates" / "commercial");
  EXPECT_EQ(release_executable_path("ab"), update_channel_dir() / "releases" / "ab" / "Tarvel" / "Tarvel");
}

TEST(SafeRelativePath, RefusesEscapesDevicesAndLinks) {
  struct Case {
    const char* name;
    std::optional<std::uint32_t> mode;
    bool safe;
  };
  // Rows that pass sit close to rows that fail: COM0 beside com1.log, console beside con.txt. The
  // dot in "Tarvel/x./y" ends a middle segment, which shows that each segment is tested and not
  // just the last. The modes are octal: 0120777 is a symbolic link, 0100755 an ordinary file.
  const Case cases[] = {
      {"Tarvel/con.txt", {}, false},  {"Tarvel/a/../b", {}, false}, {"a\\b", {}, false},
      {"Tarvel/x./y", {}, false},     {"Tarvel/a :b", {}, false},   {"/Tarvel/a", {}, false},
      {"Tarvel/com1.log", {}, false}, {"Tarvel/LPT9", {}, false},   {"Tarvel/a ", {}, false},
      {"Tarvel/link", 0120777, false},
      {"Tarvel/COM0", {}, true},      {"Tarvel/./a", {}, true},     {"Tarvel//a", {}, true},
      {"Tarvel/console", {}, true},   {"Tarvel/Tarvel", 0100755, true},
  };
  for (const Case& c : cases) EXPECT_EQ(safe_relative_path(c.name, c.mode), c.safe) << c.name;
  // "." and empty segments are accepted above because joining drops them: both spellings lead to
  // the same file.
  EXPECT_EQ(package_member_path("/r", "Tarvel/./a"), fs::path("/r/Tarvel/a"));
  EXPECT_EQ(package_member_path("/r", "Tarvel//a"), fs::path("/r/Tarvel/a"));
}

// The list goes in as raw text, so a case can also pass something that is not a list, such as {}.
json::Value files_payload(const std::string& files, const std::string& digest = std::string(64, 'a')) {
  return parse(R"({"sha256": ")" + digest + R"(", "files": )" + files + "}");
}

// The name is not escaped, so it must hold no quote or backslash. The default digest has the right
// form but belongs to no content.
std::string entry(const std::string& name, std::uint64_t size = 1, const std::string& digest = std::string(64, 'b')) {
  return R"({"name": ")" + name + R"(", "size": )" + std::to_string(size) + R"(, "sha256": ")" + digest + "\"}";
}

TEST(VerifyReleaseFiles, InvalidListsAreRefusedBeforeAnyDiskLook) {
  const std::string program = entry("Tarvel/Tarvel");
  // Each case breaks one rule: two names with the same key, the program missing, a name outside
  // Tarvel/, a folder entry, a digest in capitals, a sum one byte over the limit, a negative size,
  // an empty list, and an object in place of a list. Where the program is listed, it is valid, so
  // the refusal comes from the other entry.
  const std::string cases[] = {
      std::string("[") + program + "," + entry("Tarvel/Straße") + "," + entry("Tarvel/STRASSE") + "]",
      std::string("[") + program + "," + entry("Tarvel/a.txt") + "," + entry("Tarvel/A.TXT") + "]",
      std::string("[") + entry("Tarvel/other") + "]",
      std::string("[") + program + "," + entry("Other/x") + "]",
      std::string("[") + program + "," + entry("Tarvel/bin/") + "]",
      std::string("[") + program + "," + entry("Tarvel/x", 1, std::string(64, 'B')) + "]",
      std::string("[") + program + "," + entry("Tarvel/x", 1610612736) + "]",
      std::string("[") + program + R"(, {"name": "Tarvel/x", "size": -1, "sha256": ")" + std::string(64, 'b') + "\"}]",
      "[]",
      "{}",
  };
  // No release folder is created in this home. A check that went to the disk first would report a
  // missing file, not the message about the list.
  test::UpdateHome home;
  for (const std::string& files : cases) {
    auto checked = verify_release_files(files_payload(files));
    ASSERT_FALSE(checked.has_value()) << files;
    EXPECT_EQ(checked.error().message, "更新文件清单无效。") << files;
  }
  // Exactly the limit passes the list rules (the folder is then looked at and missing).
  auto at_limit = verify_release_files(files_payload(std::string("[") + entry("Tarvel/Tarvel", 1610612736) + "]"));
  ASSERT_FALSE(at_limit.has_value());
  // not_found comes from asking the size of Tarvel/Tarvel, which proves that the list itself was
  // accepted.
  EXPECT_EQ(at_limit.error().code, settings::ErrorCode::not_found);
  // Without a files member the check ends before the digest is used, so even "x" passes.
  EXPECT_TRUE(verify_release_files(parse(R"({"sha256": "x"})")).has_value());
}

TEST(VerifyReleaseFiles, ReleaseFolderMustMatchSizesAndDigests) {
  test::UpdateHome home;
  std::string digest = std::string(64, 'c');
  fs::path folder = home.channel() / "releases" / digest;
  write_text(folder / "Tarvel" / "Tarvel", "#!/bin/sh\n");
  write_text(folder / "Tarvel" / "big.bin", "0123456789");
  // Both contents are 10 bytes long; the shell line counts its newline.
  std::string good = std::string("[") + entry("Tarvel/Tarvel", 10, sha256_hex("#!/bin/sh\n")) + "," +
                     entry("Tarvel/big.bin", 10, sha256_hex("0123456789")) + "]";
  EXPECT_TRUE(verify_release_files(files_payload(good, digest)).has_value());
  // The digest is that of another text of the same length, so the size test passes and the hash
  // has to find the difference.
  std::string wrong_digest = std::string("[") + entry("Tarvel/Tarvel", 10, sha256_hex("#!/bin/sh\n")) + "," +
                             entry("Tarvel/big.bin", 10, sha256_hex("0123456780")) + "]";
  // Here the digest is right and the size is one too many, so the size test alone must refuse it.
  std::string wrong_size = std::string("[") + entry("Tarvel/Tarvel", 11, sha256_hex("#!/bin/sh\n")) + "]";
  for (const std::string& files : {wrong_digest, wrong_size}) {
    auto checked = verify_release_files(files_payload(files, digest));
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error().message, "复用的文件与签名清单不一致。");
  }
}

// A sanitizer's shadow memory needs more address space than the bound below leaves.
#if !defined(TARVEL_SANITIZED)
// A release file larger than the memory at hand is hashed piece by piece: here 256 MiB
// under an address-space bound of 64 MiB more than the process holds.
TEST(FileSha256Hex, HashesAFileLargerThanTheMemoryAtHand) {
  test::UpdateHome home;
  const fs::path big = home.channel() / "big.bin";
  constexpr std::size_t kSize = std::size_t{256} << 20;
  // resize_file needs a file that exists, so an empty one is written first.
  write_text(big, "");
  fs::resize_file(big, kSize);  // sparse: reads as zeros
  crypto::Sha256 zeros;
  const std::string piece(1 << 20, '\0');
  // Hashes the same 256 MiB of zeros as 256 pieces of 1 MiB, so the expected value is also found
  // without holding the whole content.
  for (std::size_t done = 0; done < kSize; done += piece.size()) zeros.update(crypto::ByteView(piece));
  auto expected = zeros.finish();
  const std::string want = crypto::hex_lower(crypto::ByteView(expected.data(), expected.size()));
  // The bound is set in a child process because it could not be raised again for the tests that
  // follow. The first number in statm is the address space in pages, and 64 MiB are added to it.
  // The child exits with 0 for the right digest, 1 for a wrong one or a read error, and 3 when the
  // bound could not be set.
  EXPECT_EXIT(
      {
        std::ifstream statm("/proc/self/statm");
        std::size_t pages = 0;
        statm >> pages;
        const rlim_t bound = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + (64 << 20);
        struct rlimit limit {};
        limit.rlim_cur = limit.rlim_max = bound;
        if (::setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(3);
        auto digest = file_sha256_hex(big);
        std::_Exit(digest && *digest == want ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}
#endif

// Two names collide when Python's str.lower() of each, with "ß" as "ss", is the same text.
TEST(DuplicateKey, CollidesAsPythonsLowerCasingSays) {
  // Pieces whose lower case depends on their neighbours, grows in length or meets another piece.
  // Joined at random, they put a sigma at the end of a word in one name and inside it in another.
  const std::vector<std::string> pieces = {"İ", "i", "I", "ΟΔΟΣ", "οδος", "οδοσ", "Σ", "σ", "ς", "ß", "ẞ", "SS",
                                           "ss", "K", "k", "ǅ", "ǆ", "Ω", "ω", "ﬃ", "FFI", ".txt", "a", "/"};
  // The fixed seed gives the same pairs on every run, so a failure can be repeated.
  std::mt19937 random(5);
  // These two stay at the front: the last two expectations look at ours[0] and ours[1].
  std::vector<std::pair<std::string, std::string>> pairs = {{"İ.txt", "i.txt"}, {"ΟΔΟΣ", "οδος"}};
  auto name = [&] {
    std::string out;
    // One to three pieces, so a name is never empty. An empty one would leave the Python side with
    // a single field to split.
    for (std::size_t n = 1 + random() % 3; n > 0; --n) out += pieces[random() % pieces.size()];
    return out;
  };
  for (int i = 0; i < 400; ++i) pairs.emplace_back(name(), name());
  std::vector<std::string> lines;
  std::vector<std::string> ours;
  for (const auto& [a, b] : pairs) {
    // Hexadecimal digits carry the bytes unchanged, so neither the encoding of the pipe nor a
    // character in a name can disturb the lines.
    lines.push_back(tarvel::testing::hex_bytes(a) + " " + tarvel::testing::hex_bytes(b));
    ours.push_back(duplicate_key(a) == duplicate_key(b) ? "same" : "apart");
  }
  auto python = tarvel::testing::python_lines(
      "import sys\n"
      "key = lambda s: bytes.fromhex(s).decode().lower().replace('\\u00df', 'ss')\n"
      "for line in sys.stdin:\n"
      "    a, b = line.split()\n"
      "    print('same' if key(a) == key(b) else 'apart')\n",
      lines);
  ASSERT_TRUE(python);
  // Answers are matched to pairs by position, so a lost or extra line must stop the test before
  // the loop.
  ASSERT_EQ(python->size(), pairs.size());
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    EXPECT_EQ(ours[i], (*python)[i]) << pairs[i].first << " / " << pairs[i].second;
  }
  EXPECT_EQ(ours[0], "apart");  // "İ" lowers to "i" and a combining dot
  EXPECT_EQ(ours[1], "same");   // the final sigma
}

TEST(ActiveRecord, MissingOrOddRecordsMeanNothingInstalled) {
  test::UpdateHome home;
  EXPECT_EQ(*read_active_record(), parse("{}"));
  EXPECT_EQ(*installed_sequence(), 0.0);
  write_text(home.channel() / "active.json", "[1]");
  // The reader hands back any valid JSON, an array included; it is the sequence lookup that then
  // finds nothing and gives 0.
  EXPECT_EQ(*read_active_record(), parse("[1]"));
  EXPECT_EQ(*installed_sequence(), 0.0);
  write_text(home.channel() / "active.json", R"({"active": "/x", "sequence": 7})");
  EXPECT_EQ(*installed_sequence(), 7.0);
  // A text cut off in the middle is an error, unlike the missing file at the start of this test.
  write_text(home.channel() / "active.json", "{\"active\": ");
  auto broken = read_active_record();
  ASSERT_FALSE(broken.has_value());
  // The message must keep the reader's position, which parse_json_text passes on.
  EXPECT_NE(broken.error().message.find(" at line 1 column "), std::string::npos) << broken.error().message;
}

TEST(ActiveOlderThan, TheNewerOfActiveAndEarlierIsTheReference) {
  test::UpdateHome home;
  fs::path previous = home.channel() / "releases" / std::string(64, 'd') / "Tarvel" / "Tarvel";
  write_text(previous, "x");
  write_text(previous.parent_path() / "release.json", R"({"version": "0.17.0"})");
  // Has the same version as the previous release above but lies outside releases, so the place is
  // what differs between the two.
  fs::path outside = home.home() / "loose" / "Tarvel";
  write_text(outside, "x");
  write_text(outside.parent_path() / "release.json", R"({"version": "0.17.0"})");
  struct Case {
    std::string record;
    const char* version;
    bool older;
  };
  // In the two rows with a previous program the version asked for is 0.16.5. The one under
  // releases raises the reference to 0.17.0, so the answer is false; the loose one is ignored, the
  // reference stays 0.16.0 and the answer is true. In the last row the version is null and the
  // program does not exist, so no version is found and even 9.0.0 is not called newer.
  const Case cases[] = {
      {"{}", "9.0.0", false},
      {R"({"active": "", "version": "0.1.0"})", "9.0.0", false},
      {R"({"active": "/a", "version": "0.16.0"})", "0.16.1", true},
      {R"({"active": "/a", "version": "0.16.0"})", "0.16.0", false},
      {R"({"active": "/a", "version": "0.16.0", "from_version": "0.18.0"})", "0.17.0", false},
      {R"({"active": "/a", "version": "0.16.0", "previous": ")" + previous.string() + "\"}", "0.16.5", false},
      {R"({"active": "/a", "version": "0.16.0", "previous": ")" + outside.string() + "\"}", "0.16.5", true},
      {R"({"active": "/no/such", "version": null})", "9.0.0", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(active_older_than(parse(c.record), *parse_release_version(c.version)), c.older) << c.record;
  }
}

TEST(PruneReleaseFolders, KeepsWhatAnyRecordNamesAndDoubtDeletesNothing) {
  test::UpdateHome home;
  fs::path releases = home.channel() / "releases";
  std::string kept_active = std::string(64, '1');
  std::string kept_staged = std::string(64, '2');
  std::string kept_job = std::string(64, '3');
  std::string unused = std::string(64, '4');
  // One digit short of a digest, so it is not taken for a release and must stay although no record
  // names it.
  std::string short_name = std::string(63, '5');
  for (const std::string& id : {kept_active, kept_staged, kept_job, unused, short_name}) {
    write_text(releases / id / "Tarvel" / "Tarvel", "x");
  }
  // A file under a valid digest name must stay as well, because only folders are removed.
  write_text(releases / std::string(64, '6'), "a file named like a release");
  // The record names this folder in capitals while it is lower case on disk; it must still count
  // as named.
  std::string upper = std::string(64, 'A');
  write_text(releases / std::string(64, 'a') / "Tarvel" / "Tarvel", "x");
  write_text(home.channel() / "active.json",
             R"({"active": ")" + (releases / kept_active / "Tarvel" / "Tarvel").string() + R"(", "previous": ")" +
                 (releases / upper).string() + "\"}");
  write_text(home.channel() / "job-1.json", R"({"target": ")" + (releases / kept_job).string() + "\"}");
  // A staged record of the wrong shape stops the pruning.
  write_text(home.channel() / "staged.json", R"({"executable": 1})");
  prune_release_folders();
  // The unused folder would go under good records, so its being there shows that the first call
  // stopped at the staged record.
  EXPECT_TRUE(fs::exists(releases / unused));
  write_text(home.channel() / "staged.json", R"({"executable": ")" + (releases / kept_staged).string() + "\"}");
  prune_release_folders();
  for (const std::string& id : {kept_active, kept_staged, kept_job, short_name, std::string(64, '6'), std::string(64, 'a')}) {
    EXPECT_TRUE(fs::exists(releases / id)) << id;
  }
  EXPECT_FALSE(fs::exists(releases / unused));
  // The unused folder is renamed before it is deleted, so its absence under the old name is not
  // enough: nothing may be left under the new one.
  for (const auto& item : fs::directory_iterator(releases)) {
    EXPECT_FALSE(item.path().filename().string().starts_with(".partial-")) << item.path();
  }
}

// A record that exists but has the wrong shape, an empty object included, deletes nothing;
// only a missing record counts as none.
TEST(PruneReleaseFolders, ARecordOfTheWrongShapeStopsIt) {
  test::UpdateHome home;
  const fs::path releases = home.channel() / "releases";
  const fs::path unused = releases / std::string(64, '4');
  struct Case {
    const char* active;  // null: no file
    const char* staged;
    bool pruned;
  };
  // The rows that prune mark the border: a null previous is allowed beside a text in active, and
  // both files may be missing. The text "x" holds no digest, so it keeps no folder.
  const Case cases[] = {
      {"{}", nullptr, false},
      {R"({"previous": "x"})", nullptr, false},
      {R"({"active": null})", nullptr, false},
      {R"({"active": "x", "previous": 1})", nullptr, false},
      {"[]", nullptr, false},
      {"not json", nullptr, false},
      {nullptr, "{}", false},
      {nullptr, R"({"executable": null})", false},
      {R"({"active": "x", "previous": null})", R"({"executable": "x"})", true},
      {nullptr, nullptr, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.active ? c.active : "(none)") + " / " + (c.staged ? c.staged : "(none)"));
    // Written again for each case, since a case that prunes takes the folder away.
    write_text(unused / "Tarvel" / "Tarvel", "x");
    std::error_code ec;
    // Both records go before each case, so that null in the table really means no file. The error
    // code takes the place of an exception.
    fs::remove(home.channel() / "active.json", ec);
    fs::remove(home.channel() / "staged.json", ec);
    if (c.active) write_text(home.channel() / "active.json", c.active);
    if (c.staged) write_text(home.channel() / "staged.json", c.staged);
    prune_release_folders();
    EXPECT_EQ(fs::exists(unused), !c.pruned);
  }
}

TEST(RemoveUpdateLeftovers, OnlyThePackageAndPartialFolders) {
  test::UpdateHome home;
  fs::path releases = home.channel() / "releases";
  write_text(home.channel() / "package.zip", "zip");
  write_text(releases / ".partial-abc123" / "Tarvel" / "x", "x");
  // Has the prefix but is a file, and only folders with the prefix are removed.
  write_text(releases / ".partial-file", "a file keeps its place");
  remove_update_leftovers();
  EXPECT_FALSE(fs::exists(home.channel() / "package.zip"));
  EXPECT_FALSE(fs::exists(releases / ".partial-abc123"));
  EXPECT_TRUE(fs::exists(releases / ".partial-file"));
}

TEST(ProcessStartedAt, OwnProcessRunsAndANonProcessDoesNot) {
  auto own = process_started_at(static_cast<std::uint32_t>(::getpid()));
  ASSERT_TRUE(own.has_value());
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The range would catch a start time counted from boot instead of from 1970. Thirty days is far
  // more than a test run lasts.
  EXPECT_LE(*own, static_cast<std::uint64_t>(now));
  EXPECT_GT(*own, static_cast<std::uint64_t>(now - 86400 * 30));
  // 0x7ffffff0 is 2147483632, far above the highest process number Linux gives out, 4194304, so no
  // process can have it.
  EXPECT_FALSE(process_started_at(0x7ffffff0).has_value());
}

}  // namespace
}  // namespace tarvel::updater
