// The Linux data protection: a 32-byte key per user, kept in the user's configuration
// folder (never in the data folder, so a copied data folder carries no key), and blobs
// sealed with AES-256-GCM under it.
//
// Blob: version byte 1, description length (4 bytes, little-endian), the description as
// UTF-16LE, a fresh 12-byte nonce, then the ciphertext with its 16-byte tag. Everything
// before the ciphertext and the entropy are the associated data.

#include "desktop/settings/data_protection.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

#include "common/crypto/aes_gcm.h"
#include "common/crypto/random.h"
#include "common/sys/files.h"
#include "common/sys/user_folders.h"

namespace tarvel::settings {

namespace {

namespace fs = std::filesystem;
using crypto::Bytes;
using crypto::ByteView;

constexpr char kKeyFileName[] = "data-protection.key";
constexpr std::size_t kKeySize = 32;
constexpr std::uint8_t kBlobVersion = 1;
// Leads the associated data, so a tag computed under another context string does not verify.
// Changing this text makes blobs already stored unopenable.
constexpr std::string_view kContext = "tarvel data protection 1";

std::unexpected<DataProtectionError> failure(std::string message) {
  return std::unexpected(DataProtectionError{std::move(message)});
}

std::string errno_text(int err) { return std::generic_category().message(err); }

// Owns one descriptor; a negative value means none. Copying is deleted because two owners would
// close the same number twice, and the second close could hit a descriptor opened in between.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_;
};

std::optional<fs::path> user_key_folder() {
  auto config = sys::xdg_base_folder("XDG_CONFIG_HOME", ".config", sys::RelativeValue::ignored,
                                          sys::effective_user_home);
  if (!config) return std::nullopt;
  return *config / "tarvel";
}

// The mask names the permission bits that must be clear. For the folder these are the write bits
// of group and others, so 0755 passes while 0770 fails on 0020.
bool owned_and_closed(const struct stat& st, mode_t forbidden) {
  return st.st_uid == geteuid() && (st.st_mode & forbidden) == 0;
}

// Creates the folder and any missing parents, each owner-only.
std::expected<void, DataProtectionError> make_folders(const fs::path& folder) {
  std::vector<fs::path> missing;
  // Collects from the deepest folder up and stops at the first entry that exists. With only
  // /home/u present the list is /home/u/.config/tarvel, /home/u/.config, which is why creation
  // runs in reverse. A failed lstat counts as missing whatever its cause; mkdir then reports the
  // real reason.
  for (fs::path p = folder; !p.empty() && p != p.root_path(); p = p.parent_path()) {
    struct stat st{};
    if (::lstat(p.c_str(), &st) == 0) break;
    missing.push_back(p);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // Another process may create the folder after the lstat, so EEXIST passes; load_key then
    // judges the final folder by owner and mode.
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) {
      return failure("无法创建数据保护密钥文件夹 " + it->string() + "：" + errno_text(errno));
    }
  }
  return {};
}

class KeyFileProtection final : public DataProtection {
 public:
  explicit KeyFileProtection(std::optional<fs::path> folder) : folder_(std::move(folder)) {}

  std::expected<Bytes, DataProtectionError> protect(ByteView plain, ByteView entropy,
                                                    std::u16string_view description) override {
    // The length field counts bytes in 32 bits: 2147483647 units double to 4294967294, which still
    // fits.
    if (description.size() > UINT32_MAX / 2) return failure("数据描述过长。");
    auto key = load_key(true);
    if (!key) return std::unexpected(key.error());

    Bytes blob;
    blob.push_back(kBlobVersion);
    std::uint32_t desc_bytes = static_cast<std::uint32_t>(description.size() * 2);
    for (int i = 0; i < 4; ++i) blob.push_back(static_cast<std::uint8_t>(desc_bytes >> (8 * i)));
    for (char16_t c : description) {
      blob.push_back(static_cast<std::uint8_t>(c & 0xff));
      blob.push_back(static_cast<std::uint8_t>(c >> 8));
    }
    crypto::GcmNonce nonce{};
    // GCM must not use one nonce twice under one key, and this key outlives the process, so each
    // blob draws a new random nonce. If the generator fails, nothing is sealed.
    if (!crypto::try_fill_random_bytes(nonce)) return failure("系统随机数生成器失败。");
    blob.insert(blob.end(), nonce.begin(), nonce.end());

    // The blob holds exactly the header and nonce at this moment. The associated data must be
    // taken before the ciphertext is appended, since unprotect rebuilds it from that same prefix.
    auto sealed = crypto::aes256gcm_seal(*key, nonce, associated(blob, entropy), plain);
    if (!sealed) return failure("要保护的数据过长。");
    blob.insert(blob.end(), sealed->begin(), sealed->end());
    return blob;
  }

  std::expected<Bytes, DataProtectionError> unprotect(ByteView blob, ByteView entropy) override {
    constexpr std::size_t fixed = 1 + 4;
    if (blob.size() < fixed || blob[0] != kBlobVersion) return damaged();
    std::uint64_t desc_bytes = 0;
    for (int i = 0; i < 4; ++i) desc_bytes |= std::uint64_t{blob[1 + i]} << (8 * i);
    // For a 12-byte description the header is 5 + 12 + 12 = 29 bytes: nonce at 17 to 28,
    // ciphertext from 29, and at least 45 bytes in all with the tag. The size test must come
    // before the pointer arithmetic that relies on it.
    std::uint64_t header = fixed + desc_bytes + 12;
    if (desc_bytes % 2 != 0 || blob.size() < header + crypto::kGcmTagSize) return damaged();

    // Opening passes false: a newly made key could not open an existing blob.
    auto key = load_key(false);
    if (!key) return std::unexpected(key.error());
    crypto::GcmNonce nonce{};
    std::memcpy(nonce.data(), blob.data() + header - 12, 12);
    ByteView head(blob.data(), header);
    auto plain = crypto::aes256gcm_open(*key, nonce, associated(head, entropy),
                                        ByteView(blob.data() + header, blob.size() - header));
    if (!plain) return damaged();
    return std::move(*plain);
  }

 private:
  static std::unexpected<DataProtectionError> damaged() {
    return failure("数据无法解密：它不是为当前用户保护的，或已损坏。");
  }

  // The entropy goes in behind its 8-byte length, so the border between entropy and header is
  // fixed. Without it, bytes moved from the end of one to the start of the other would give the
  // same associated data.
  static Bytes associated(ByteView head, ByteView entropy) {
    Bytes aad(kContext.begin(), kContext.end());
    std::uint64_t n = entropy.size();
    for (int i = 0; i < 8; ++i) aad.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
    aad.insert(aad.end(), entropy.begin(), entropy.end());
    aad.insert(aad.end(), head.begin(), head.end());
    return aad;
  }

  // Runs under the mutex and keeps the first key it loads, so this object does not notice later
  // changes to the file. Failures are not kept; the next call tries again.
  std::expected<crypto::Aes256Key, DataProtectionError> load_key(bool create) {
    std::lock_guard lock(mutex_);
    if (key_) return *key_;
    if (!folder_) return failure("找不到当前用户的配置文件夹，无法保护数据。");
    const fs::path& folder = *folder_;
    const fs::path file = folder / kKeyFileName;

    if (create) {
      auto made = make_folders(folder);
      if (!made) return std::unexpected(made.error());
    }
    Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir.ok()) {
      return failure("无法打开数据保护密钥文件夹 " + folder.string() + "：" + errno_text(errno));
    }
    struct stat dst{};
    if (::fstat(dir.get(), &dst) != 0) {
      return failure("无法读取数据保护密钥文件夹 " + folder.string() + "：" + errno_text(errno));
    }
    // Whoever else may write the folder could swap the key for one they know.
    if (!owned_and_closed(dst, S_IWGRP | S_IWOTH)) {
      return failure("数据保护密钥文件夹 " + folder.string() + " 不属于当前用户或可被他人写入。");
    }

    // Read through the open folder, so the folder checked above is the one read from.
    const std::string in_folder = "/proc/self/fd/" + std::to_string(dir.get()) + "/" + kKeyFileName;
    // The callback can only answer with an I/O error, so this flag carries the reason out to the
    // message below.
    bool too_open = false;
    sys::ReadChecks checks;
    checks.limit = kKeySize;
    checks.no_follow = true;
    checks.accept = [&](const sys::OpenFileFacts& f) -> std::expected<void, sys::IoError> {
      if (f.owner == geteuid() && (f.mode & 077) == 0) return {};
      too_open = true;
      return std::unexpected(sys::IoError::of_kind(sys::IoErrorKind::PermissionDenied));
    };
    auto bytes = sys::read_file_checked(in_folder, checks);
    // Only a missing file leads to a new key. One that is refused or damaged stays as it is,
    // because replacing it would leave earlier blobs unopenable.
    if (!bytes && bytes.error().kind() == sys::IoErrorKind::NotFound && create) {
      auto made = create_key_file(dir.get(), file);
      if (!made) return std::unexpected(made.error());
      // Read back even after a successful creation: another process may have linked its key first,
      // and the one on disk is the one to use.
      bytes = sys::read_file_checked(in_folder, checks);
    }
    if (too_open) return failure("数据保护密钥文件 " + file.string() + " 不属于当前用户或权限过宽。");
    if (!bytes) {
      if (bytes.error().kind() == sys::IoErrorKind::NotFound) {
        return failure("数据保护密钥文件 " + file.string() + " 不存在。");
      }
      if (bytes.error().text() == "文件过大") return failure("数据保护密钥文件 " + file.string() + " 已损坏。");
      const auto code = bytes.error().os_code();
      return failure("无法读取数据保护密钥文件 " + file.string() + "：" +
                     (code ? errno_text(*code) : bytes.error().text()));
    }
    if (bytes->size() != kKeySize) return failure("数据保护密钥文件 " + file.string() + " 已损坏。");
    crypto::Aes256Key key{};
    std::memcpy(key.data(), bytes->data(), key.size());
    key_ = key;
    return key;
  }

  // Writes a new key under a temporary name and links it into place, so the key file
  // appears whole or not at all, and a key another process made first is kept.
  static std::expected<void, DataProtectionError> create_key_file(int dir, const fs::path& file) {
    crypto::Aes256Key key{};
    if (!crypto::try_fill_random_bytes(key)) return failure("系统随机数生成器失败。");
    std::string temp = std::string(".") + kKeyFileName + "." + crypto::random_token();
    // The error number comes in as an argument, fixed before unlinkat can overwrite errno.
    auto fail_and_clean = [&](std::string what, int err) {
      ::unlinkat(dir, temp.c_str(), 0);
      return failure(what + file.string() + "：" + errno_text(err));
    };
    {
      Fd out(::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (!out.ok()) return failure("无法创建数据保护密钥文件 " + file.string() + "：" + errno_text(errno));
      std::size_t put = 0;
      while (put < key.size()) {
        ssize_t n = ::write(out.get(), key.data() + put, key.size() - put);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return fail_and_clean("无法写入数据保护密钥文件 ", n < 0 ? errno : EIO);
        put += static_cast<std::size_t>(n);
      }
      // The bytes must reach the disk before the final name does, or a crash could leave a key
      // file without its contents.
      if (::fsync(out.get()) != 0) return fail_and_clean("无法写入数据保护密钥文件 ", errno);
    }
    // Unlike a rename, linkat does not replace an existing name. EEXIST means another creator came
    // first, which counts as success because load_key then reads that key.
    int linked = ::linkat(dir, temp.c_str(), dir, kKeyFileName, 0);
    int link_err = errno;
    ::unlinkat(dir, temp.c_str(), 0);
    if (linked != 0 && link_err != EEXIST) {
      return failure("无法创建数据保护密钥文件 " + file.string() + "：" + errno_text(link_err));
    }
    ::fsync(dir);
    return {};
  }

  std::optional<fs::path> folder_;
  std::mutex mutex_;
  std::optional<crypto::Aes256Key> key_;
};

}  // namespace

std::unique_ptr<DataProtection> make_user_data_protection() {
  return std::make_unique<KeyFileProtection>(user_key_folder());
}

DataProtection& user_data_protection() {
  // The environment is read in the first call, so later changes to HOME are not followed.
  static DataProtection* const instance = make_user_data_protection().release();
  return *instance;
}

}  // namespace tarvel::settings
