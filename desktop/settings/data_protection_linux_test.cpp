/*
 * Exercises the per-user key file and the sealed blobs against real folders. Tests set up a
 * temporary home through Account, then make a facility, because the key folder is settled when the
 * facility is constructed. Many checks use a second facility for the same home: it has no key in
 * memory, so it must read the one on disk. The cases cover where the key is placed and with which
 * modes, what a blob is bound to, which key files are refused, and first uses that race.
 */
#include "desktop/settings/data_protection.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <thread>

#include "common/crypto/test_support.h"
#include "desktop/settings/store_test_support.h"

namespace tarvel::settings {
namespace {

namespace fs = std::filesystem;
using crypto::Bytes;
using crypto::testing::TempDir;

const Bytes kEntropy = crypto::ByteView("eighteen bytes....").to_bytes();
constexpr std::u16string_view kDescription = u"Tarvel";

using test::Account;

// Uses lstat so that a link would show its own mode, not its target's. The mask drops the file
// type bits and leaves what chmod can set.
mode_t mode_of(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// A fatal assertion cannot be used in a function that returns a value, so a failure is recorded
// here and an empty blob goes back to the test.
Bytes protect(DataProtection& dp, std::string_view plain) {
  auto blob = dp.protect(plain, kEntropy, kDescription);
  EXPECT_TRUE(blob) << (blob ? "" : blob.error().message);
  return blob ? *blob : Bytes{};
}

TEST(DataProtection, KeyIsCreatedOwnerOnlyInTheUsersConfigFolder) {
  TempDir home;
  Account account(home.path());
  auto dp = make_user_data_protection();
  // Nothing is created before the first protection.
  EXPECT_FALSE(fs::exists(home.path() / ".config"));
  Bytes blob = protect(*dp, "secret");

  fs::path folder = home.path() / ".config" / "tarvel";
  fs::path key = folder / "data-protection.key";
  EXPECT_EQ(mode_of(home.path() / ".config"), 0700u);
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(mode_of(key), 0600u);
  EXPECT_EQ(fs::file_size(key), 32u);
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
  // The key is never inside the blob.
  std::string key_bytes = crypto::testing::read_file_bytes(key);
  EXPECT_EQ(std::search(blob.begin(), blob.end(), key_bytes.begin(), key_bytes.end()), blob.end());

  // A new facility has no cached key, so this succeeds only if the file holds the key the blob was
  // sealed with.
  auto back = make_user_data_protection()->unprotect(blob, kEntropy);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(crypto::to_text(*back), "secret");
}

TEST(DataProtection, ConfigFolderFollowsXdgConfigHome) {
  TempDir home, xdg;
  {
    Account account(home.path(), xdg.path().string());
    protect(*make_user_data_protection(), "x");
  }
  EXPECT_TRUE(fs::exists(xdg.path() / "tarvel" / "data-protection.key"));
  EXPECT_FALSE(fs::exists(home.path() / ".config"));
  {
    // A relative XDG_CONFIG_HOME is ignored, as an unset one.
    Account account(home.path(), "relative/config");
    protect(*make_user_data_protection(), "x");
  }
  EXPECT_TRUE(fs::exists(home.path() / ".config" / "tarvel" / "data-protection.key"));
}

TEST(DataProtection, BlobsAreRandomisedAndBoundToTheUser) {
  TempDir alice_home, bob_home;
  Bytes first, second;
  {
    Account alice(alice_home.path());
    auto dp = make_user_data_protection();
    first = protect(*dp, "\"p@ss\"");
    second = protect(*dp, "\"p@ss\"");
    EXPECT_NE(first, second);
    for (const Bytes* blob : {&first, &second}) {
      auto back = dp->unprotect(*blob, kEntropy);
      ASSERT_TRUE(back);
      EXPECT_EQ(crypto::to_text(*back), "\"p@ss\"");
    }
    // Another entropy is another key.
    EXPECT_FALSE(dp->unprotect(first, crypto::ByteView("eighteen bytes...!")));
    EXPECT_FALSE(dp->unprotect(first, Bytes{}));
  }
  {
    // Another account: its own HOME, so its own key, which does not open Alice's blobs.
    Account bob(bob_home.path());
    auto dp = make_user_data_protection();
    EXPECT_FALSE(dp->unprotect(first, kEntropy)) << "no key yet";
    EXPECT_FALSE(fs::exists(bob_home.path() / ".config" / "tarvel" / "data-protection.key"))
        << "opening never creates a key";
    // Gives this account a key of its own, so the refusal that follows comes from the wrong key
    // and not from a missing file.
    protect(*dp, "bob's own");
    auto refused = dp->unprotect(first, kEntropy);
    ASSERT_FALSE(refused);
    EXPECT_FALSE(refused.error().message.empty());
  }
  {
    Account alice(alice_home.path());
    EXPECT_TRUE(make_user_data_protection()->unprotect(second, kEntropy)) << "the key persists";
  }
}

TEST(DataProtection, ChangedOrCutBlobsAreRefused) {
  TempDir home;
  Account account(home.path());
  auto dp = make_user_data_protection();
  Bytes blob = protect(*dp, "{\"a\": [1, 2]}");
  ASSERT_TRUE(dp->unprotect(blob, kEntropy));
  // Every byte counts: version, description length, description, nonce, text and tag.
  for (std::size_t i = 0; i < blob.size(); ++i) {
    Bytes changed = blob;
    // The flip is caught at different places. Version 1 becomes 0; the low length byte 12 becomes
    // 13, which is odd; the next length byte turns 12 into 268, more than the blob holds. Flips in
    // the description, nonce, text or tag reach the cipher and fail the tag.
    changed[i] ^= 0x01;
    EXPECT_FALSE(dp->unprotect(changed, kEntropy)) << "byte " << i;
  }
  // Lengths 0 and 1 are shorter than the fixed fields. Length 5 passes that test but lacks the
  // description, nonce and tag it announces. The last one loses a single tag byte and fails only
  // in the cipher.
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{5}, blob.size() - 1}) {
    EXPECT_FALSE(dp->unprotect(crypto::ByteView(blob.data(), n), kEntropy)) << n;
  }
  // The extra byte shifts which 16 bytes are taken as the tag.
  Bytes longer = blob;
  longer.push_back(0);
  EXPECT_FALSE(dp->unprotect(longer, kEntropy));

  // The smallest blob there is: 17 bytes of header and nonce plus a 16-byte tag, exactly at the
  // size limit unprotect accepts.
  auto empty = dp->protect(Bytes{}, kEntropy, u"");
  ASSERT_TRUE(empty);
  auto back = dp->unprotect(*empty, kEntropy);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->empty());
}

TEST(DataProtection, UnsafeKeyFilesAreRefused) {
  // Each case damages one thing after a valid key and blob exist, so that change alone explains
  // the refusal.
  struct Case {
    const char* what;
    std::function<void(const fs::path& folder, const fs::path& key)> spoil;
    bool root_only = false;
  };
  const Case cases[] = {
      {"group-readable key", [](const fs::path&, const fs::path& key) { ::chmod(key.c_str(), 0640); }},
      {"world-readable key", [](const fs::path&, const fs::path& key) { ::chmod(key.c_str(), 0604); }},
      {"executable by others", [](const fs::path&, const fs::path& key) { ::chmod(key.c_str(), 0601); }},
      {"group-writable folder", [](const fs::path& folder, const fs::path&) { ::chmod(folder.c_str(), 0770); }},
      {"short key",
       [](const fs::path&, const fs::path& key) { ASSERT_EQ(::truncate(key.c_str(), 31), 0); }},
      {"long key",
       [](const fs::path&, const fs::path& key) { ASSERT_EQ(::truncate(key.c_str(), 33), 0); }},
      {"key is a link",
       [](const fs::path& folder, const fs::path& key) {
         // The target keeps its contents, owner and mode; only the link itself can be the reason
         // to refuse.
         fs::rename(key, folder / "elsewhere");
         fs::create_symlink(folder / "elsewhere", key);
       }},
      {"key owned by another user",
       [](const fs::path&, const fs::path& key) { ASSERT_EQ(::chown(key.c_str(), 65534, 65534), 0); }, true},
      {"folder owned by another user",
       [](const fs::path& folder, const fs::path&) { ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.root_only && ::geteuid() != 0) continue;  // changing an owner needs root
    TempDir home;
    Account account(home.path());
    Bytes blob = protect(*make_user_data_protection(), "secret");
    fs::path folder = home.path() / ".config" / "tarvel";
    c.spoil(folder, folder / "data-protection.key");
    // Must be a new facility: one that had already loaded the key would go on using its copy and
    // never look at the spoiled file.
    auto dp = make_user_data_protection();
    auto opened = dp->unprotect(blob, kEntropy);
    ASSERT_FALSE(opened);
    // Messages name either the folder or the key file inside it, so the folder's path appears in
    // both.
    EXPECT_NE(opened.error().message.find(folder.string()), std::string::npos) << opened.error().message;
    EXPECT_FALSE(dp->protect(crypto::ByteView("new"), kEntropy, kDescription)) << "nor used to protect";
  }
}

TEST(DataProtection, RacingFirstUsesAgreeOnOneKey) {
  TempDir home;
  Account account(home.path());
  std::vector<Bytes> blobs(8);
  {
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < blobs.size(); ++i) {
      // Each thread has its own facility and so its own mutex. Agreement on one key can come only
      // from the link step on disk. Each thread writes its own slot, and the threads are joined at
      // the end of the block, before the blobs are read.
      threads.emplace_back([&, i] { blobs[i] = protect(*make_user_data_protection(), "same"); });
    }
  }
  auto dp = make_user_data_protection();
  for (const Bytes& blob : blobs) {
    auto back = dp->unprotect(blob, kEntropy);
    ASSERT_TRUE(back);
    EXPECT_EQ(crypto::to_text(*back), "same");
  }
}

TEST(DataProtection, UnusableConfigFolderIsAnError) {
  TempDir home;
  fs::path file = home.path() / "plain-file";
  crypto::testing::write_file_bytes(file, "x");
  Account account(file);  // HOME is a file, so the folder cannot be made
  auto dp = make_user_data_protection();
  auto blob = dp->protect(crypto::ByteView("secret"), kEntropy, kDescription);
  ASSERT_FALSE(blob);
  // The folders under a plain file cannot be looked up, so they count as missing, and the failing
  // mkdir names a path that begins with that file.
  EXPECT_NE(blob.error().message.find(file.string()), std::string::npos) << blob.error().message;
}

}  // namespace
}  // namespace tarvel::settings
