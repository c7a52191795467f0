/*
 * Turns a checked update manifest into a release folder and records it for the next start.
 * stage_update reads the stored manifest, makes sure it is still the version the page showed, and
 * hands it to apply_update_package. That either reuses a release already in use or fills a partial
 * folder, from an incremental build or from a full download that is hashed and unpacked. The
 * partial folder is renamed to the package's digest, and the staged record is written only after
 * that. Work that fails earlier is cleaned up by a guard, so the digest-named folder never holds a
 * half-unpacked package.
 */
#include "desktop/updater/staging.h"

#include <zip.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <set>
#include <thread>

#include "common/crypto/digest.h"
#include "common/sys/files.h"
#include "common/text/unicode.h"
#include "desktop/service_client/service_client.h"
#include "desktop/updater/incremental_update.h"
#include "desktop/updater/release_records.h"
#include "desktop/updater/update_manifest.h"

namespace tarvel::updater {

namespace fs = std::filesystem;
using settings::AppError;
using settings::ErrorCode;

namespace {

constexpr std::string_view kRequestFailed = "HTTPS 服务请求失败，请检查地址、网络或服务状态。";
constexpr std::string_view kLengthOrDigest = "更新包长度或 SHA-256 不匹配。";

std::unexpected<AppError> refused(std::string_view text) { return std::unexpected(AppError::refused(std::string(text))); }
AppError io_error(const std::error_code& ec) { return AppError::io(sys::IoError::os(ec.value())); }
AppError zip_failure(std::string text) { return AppError{ErrorCode::io_error, std::move(text)}; }

// A missing, negative or non-integer size becomes 0, and the download then refuses the first byte
// that arrives.
std::uint64_t positive_size(const json::Value& manifest) {
  const json::Value* size = manifest.get("size");
  return size != nullptr && size->is_u64() ? size->as_u64() : 0;
}

std::string text_member(const json::Value& value, std::string_view key) {
  const json::Value* member = value.get(key);
  return member != nullptr && member->is_string() ? member->as_string() : std::string();
}

// Streams the body to the target while counting and hashing it, so the package never has to fit in
// memory. Success means that both the length and the digest matched the manifest.
std::expected<void, AppError> download_package(const json::Value& manifest, const fs::path& target,
                                               const std::string& digest, std::uint64_t size) {
  std::string url = text_member(manifest, "url");
  if (auto checked = service_client::parse_service_url(url); !checked) return std::unexpected(checked.error());
  std::ofstream out;
  bool opened = false;
  std::optional<AppError> failure;
  std::uint64_t total = 0;
  crypto::Sha256 hasher;
  std::function<bool(std::string_view)> sink = [&](std::string_view chunk) {
    if (!opened) {
      out.open(target, std::ios::binary | std::ios::trunc);
      opened = true;
      if (!out) {
        // A stream can fail without setting errno; the substitute keeps the error from carrying
        // code 0, which means success.
        failure = AppError::io(sys::IoError::os(errno == 0 ? EACCES : errno));
        return false;
      }
    }
    total += chunk.size();
    // Checked before the chunk is hashed or written, so the file cannot outgrow the manifest's
    // size. With size 100 and chunks of 60 and 50, the second brings the total to 110 and is
    // dropped.
    if (total > size) {
      failure = AppError::refused(std::string(kLengthOrDigest));
      return false;
    }
    hasher.update(chunk);
    out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    if (!out) {
      failure = AppError::io(sys::IoError::os(errno == 0 ? EIO : errno));
      return false;
    }
    return true;
  };
  // Only the body of a reply in 200-299 reaches the sink: an error reply or a redirect
  // creates no package.zip and never meets the length check.
  auto status = package_get(url, sink);
  // The sink's own reason comes before the status; otherwise a full disk or an overlong body could
  // be reported as a failed request.
  if (failure) return std::unexpected(*failure);
  if (!status || *status < 200 || *status > 299) return refused(kRequestFailed);
  // A successful reply with an empty body never called for the file, so it is created here.
  if (!opened) {
    out.open(target, std::ios::binary | std::ios::trunc);
    if (!out) return std::unexpected(AppError::io(sys::IoError::os(errno == 0 ? EACCES : errno)));
  }
  auto sum = hasher.finish();
  if (total != size || crypto::hex_lower(sum) != digest) return refused(kLengthOrDigest);
  // Buffered bytes may reach the disk only now, so a write error can still show up after the
  // digest matched.
  out.flush();
  if (!out) return std::unexpected(AppError::io(sys::IoError::os(EIO)));
  out.close();
  return {};
}

struct ZipClose {
  // Discarding closes the archive without writing anything back; it was opened only for reading.
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct ZipFileClose {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};

std::expected<fs::path, AppError> create_partial_folder(const fs::path& releases) {
  fs::path base = fs::absolute(releases);
  for (;;) {
    fs::path candidate = base / random_partial_name();
    std::error_code ec;
    // A false result without an error means the name is already taken, so another one is drawn.
    // The caller therefore gets a folder that this call created.
    if (fs::create_directory(candidate, ec)) return candidate;
    if (ec) return std::unexpected(io_error(ec));
  }
}

// Deletes the folder it holds unless it was kept.
class FolderGuard {
 public:
  explicit FolderGuard(fs::path path) : path_(std::move(path)) {}
  ~FolderGuard() {
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  // Two guards on one path would let the first to go delete the folder under the other.
  FolderGuard(const FolderGuard&) = delete;
  FolderGuard& operator=(const FolderGuard&) = delete;
  void keep() { path_.clear(); }

 private:
  fs::path path_;
};

// Looks for the digest inside the recorded program paths. Only the recorded path is lowered, so
// the digest must already be in lower case.
bool release_in_use(const std::string& digest) {
  auto contains = [&](const json::Value* value) {
    return value != nullptr && value->is_string() && text::to_lower(value->as_string()).find(digest) != std::string::npos;
  };
  if (auto active = read_active_record()) {
    if (contains(active->get("active")) || contains(active->get("previous"))) return true;
  }
  auto text = sys::read_whole_file((update_channel_dir() / "staged.json").string());
  if (!text) return false;
  auto staged = parse_json_text(*text);
  return staged && contains(staged->get("executable"));
}

// Puts a filled partial folder in its final place and records it. The program is looked for first,
// so a package without it leaves an existing release untouched.
std::expected<void, AppError> install_release(const fs::path& partial, const fs::path& release,
                                              const fs::path& program, const json::Value& envelope) {
  std::error_code ec;
  // symlink_status does not follow links, so a link in the program's place does not count as a
  // regular file.
  if (!fs::is_regular_file(fs::symlink_status(package_member_path(partial, kReleaseProgram), ec))) {
#ifdef _WIN32
    return refused("更新包缺少 Tarvel/Tarvel.exe。");
#else
    return refused("更新包缺少 Tarvel/Tarvel。");
#endif
  }
  // An old folder of this digest is renamed away before it is deleted, which frees the name in one
  // step. If the deletion then fails, the new release can still take its place.
  if (fs::exists(fs::symlink_status(release, ec))) {
    fs::path moved = release.parent_path() / random_removal_name();
    if (auto renamed = rename_with_retry(release, moved); !renamed) return renamed;
    fs::remove_all(moved, ec);
  }
  if (auto renamed = rename_with_retry(partial, release); !renamed) return renamed;
  // Comes last, so the record is written only once the program is at its final path.
  return write_staged_update(program, envelope);
}

}  // namespace

// Reduces the archive's mode to two outcomes: 0100755 has an execute bit and gives 0755, 0100640
// gives 0644. Other bits, such as set-user-ID, are not carried over. The release program is
// executable even when the archive has no Unix mode.
fs::perms unpacked_file_mode(std::string_view name, std::optional<std::uint32_t> unix_mode) {
  bool program = (unix_mode && (*unix_mode & 0111) != 0) || name == kReleaseProgram;
  return program ? fs::perms(0755) : fs::perms(0644);
}

std::expected<void, AppError> rename_with_retry(const fs::path& from, const fs::path& to) {
  for (int attempt = 1;; ++attempt) {
    std::error_code ec;
    fs::rename(from, to, ec);
    if (!ec) return {};
    bool denied = ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted;
    // Only permission errors are retried. 21 attempts with 20 pauses of 250 ms block the calling
    // thread for about 5 seconds before the error is returned.
    if (!denied || attempt == 21) return std::unexpected(io_error(ec));
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
}

// Works in two passes: names, modes and declared sizes of the whole archive are checked first, and
// only then is anything written to the folder.
std::expected<void, AppError> unpack_package(const fs::path& zip_path, const fs::path& folder) {
  int code = 0;
  std::unique_ptr<zip_t, ZipClose> archive(zip_open(zip_path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code));
  if (!archive) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return std::unexpected(zip_failure(text));
  }
  zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  if (count < 0) return std::unexpected(zip_failure(zip_strerror(archive.get())));
  if (count > static_cast<zip_int64_t>(kMaxReleaseFiles)) return refused("更新包解压大小超过限制。");
  struct Entry {
    std::string name;
    std::optional<std::uint32_t> mode;
  };
  std::vector<Entry> entries;
  std::uint64_t total = 0;
  bool too_big = false;
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t stat;
    zip_stat_init(&stat);
    // Raw names come back as the stored bytes, without libzip converting their encoding.
    if (zip_stat_index(archive.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW, &stat) != 0 ||
        (stat.valid & ZIP_STAT_NAME) == 0 || (stat.valid & ZIP_STAT_SIZE) == 0) {
      return std::unexpected(zip_failure(zip_strerror(archive.get())));
    }
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    std::optional<std::uint32_t> mode;
    if (zip_file_get_external_attributes(archive.get(), static_cast<zip_uint64_t>(i), 0, &opsys, &attributes) == 0 &&
        opsys == ZIP_OPSYS_UNIX) {
      // Unix archivers keep the file mode in the upper 16 bits: 0x81ED0000 becomes 0x81ED, which
      // is 0100755.
      mode = attributes >> 16;
    }
    // Compares with the room left instead of adding first, so a huge declared size cannot wrap the
    // sum. With a limit of 100 and 70 used, a size of 40 exceeds the 30 left.
    if (stat.size > kMaxReleaseBytes - std::min(total, kMaxReleaseBytes)) too_big = true;
    // The clamp keeps one entry from adding more than the limit plus one, which is still enough to
    // push the total over it.
    total += std::min<std::uint64_t>(stat.size, kMaxReleaseBytes + 1);
    entries.push_back({stat.name, mode});
  }
  if (too_big || total > kMaxReleaseBytes) return refused("更新包解压大小超过限制。");
  std::set<std::string> keys;
  for (const Entry& entry : entries) {
    if (!safe_relative_path(entry.name, entry.mode)) return refused("更新包包含不安全路径。");
    std::string_view trimmed = entry.name;
    while (trimmed.ends_with('/')) trimmed.remove_suffix(1);
    // Trailing slashes are gone by now, so a folder "a/" and a file "a" yield the same key and are
    // refused as duplicates.
    if (!keys.insert(duplicate_key(trimmed)).second) return refused("更新包包含重复路径。");
  }
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(io_error(ec));
  std::vector<char> buffer(8192);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Entry& entry = entries[i];
    fs::path target = package_member_path(folder, entry.name);
    if (entry.name.ends_with('/')) {
      fs::create_directories(target, ec);
      if (ec) return std::unexpected(io_error(ec));
      continue;
    }
    // An archive need not list its folders, so the parents of a file are made here.
    fs::create_directories(target.parent_path(), ec);
    if (ec) return std::unexpected(io_error(ec));
    // The index fits because the first pass added one entry per archive index, in order.
    std::unique_ptr<zip_file_t, ZipFileClose> file(zip_fopen_index(archive.get(), i, 0));
    if (!file) return std::unexpected(zip_failure(zip_strerror(archive.get())));
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    if (!out) return std::unexpected(AppError::io(sys::IoError::os(errno == 0 ? EACCES : errno)));
    for (;;) {
      zip_int64_t n = zip_fread(file.get(), buffer.data(), buffer.size());
      // libzip reports a checksum mismatch as a read error at the end of the data, so reading must
      // go on until 0 comes back.
      if (n < 0) return std::unexpected(zip_failure(zip_file_strerror(file.get())));
      if (n == 0) break;
      out.write(buffer.data(), n);
      if (!out) return std::unexpected(AppError::io(sys::IoError::os(errno == 0 ? EIO : errno)));
    }
    out.close();
    // Tested after the close, because closing writes out what is still buffered.
    if (!out) return std::unexpected(AppError::io(sys::IoError::os(EIO)));
    fs::permissions(target, unpacked_file_mode(entry.name, entry.mode), fs::perm_options::replace, ec);
    if (ec) return std::unexpected(io_error(ec));
  }
  return {};
}

std::expected<void, AppError> apply_update_package(const json::Value& envelope, const json::Value& manifest,
                                                   const PackageSource* source) {
  std::string digest = text_member(manifest, "sha256");
  // Must come before any path is built, since the digest becomes a folder name.
  if (!is_sha256_hex(digest)) return refused("更新清单已过期或不适用于本机。");
  std::uint64_t size = positive_size(manifest);
  fs::path channel = update_channel_dir();
  fs::path releases = channel / "releases";
  std::error_code ec;
  fs::create_directories(releases, ec);
  if (ec) return std::unexpected(io_error(ec));
  // Runs before this call makes its own partial folder.
  remove_update_leftovers();
  fs::path release = releases / digest;
  fs::path program = release_executable_path(digest);
  // A release that is active, previous or staged is not rebuilt or moved. Its files are checked
  // against the manifest and it is recorded again; if the check fails, that error is returned and
  // nothing is downloaded.
  if (fs::is_regular_file(fs::symlink_status(program, ec)) && release_in_use(digest)) {
    if (auto checked = verify_release_files(manifest); !checked) return checked;
    if (auto written = write_staged_update(program, envelope); !written) return written;
    prune_release_folders();
    return {};
  }
  fs::path zip_path = channel / "package.zip";
  // Kept in a lambda so that its many early returns all lead to the removal of package.zip below.
  auto attempt = [&]() -> std::expected<void, AppError> {
    if (source != nullptr) {
      // A failed incremental build falls through to the full download. Once it has built a folder,
      // though, the result of installing that folder is final.
      if (auto built = incremental_update(manifest, size, *source, releases)) {
        FolderGuard guard(*built);
        auto installed = install_release(*built, release, program, envelope);
        // After a successful install the folder lives under its release name, so there is nothing
        // left for the guard to delete.
        if (installed) guard.keep();
        return installed;
      }
    }
    if (auto downloaded = download_package(manifest, zip_path, digest, size); !downloaded) return downloaded;
    auto partial = create_partial_folder(releases);
    if (!partial) return std::unexpected(partial.error());
    FolderGuard guard(*partial);
    if (auto unpacked = unpack_package(zip_path, *partial); !unpacked) return unpacked;
    auto installed = install_release(*partial, release, program, envelope);
    if (installed) guard.keep();
    return installed;
  };
  auto result = attempt();
  fs::remove(zip_path, ec);
  // Old releases are pruned only after success, when the new one is already recorded.
  if (result) prune_release_folders();
  return result;
}

std::expected<json::Value, AppError> stage_update(const json::Value& payload) {
  fs::path path = update_channel_dir() / "manifest.json";
  auto text = sys::read_whole_file(path.string());
  if (!text) return std::unexpected(AppError::io(std::move(text.error())));
  auto envelope = parse_json_text(*text);
  if (!envelope) return std::unexpected(envelope.error());
  auto manifest = validate_update_manifest(*envelope, false);
  if (!manifest) return std::unexpected(manifest.error());
  // Guards against a manifest that was replaced after the page displayed it: if the page showed
  // 0.16.0 and the file now says 0.16.1, the user has to check again. A payload without a version
  // text skips the comparison.
  if (const json::Value* shown = payload.get("version"); shown != nullptr && shown->is_string()) {
    const json::Value* own = manifest->get("version");
    if (own == nullptr || !own->is_string() || own->as_string() != shown->as_string()) {
      return refused("可用更新已变化，请重新检查更新。");
    }
  }
  const json::Value* own_version = manifest->get("version");
  // An empty version never counts as staged, even if the recorded one compares equal to it.
  bool staged = own_version != nullptr && own_version->is_string() && staged_update_version() == own_version->as_string() &&
                !own_version->as_string().empty();
  if (!staged) {
    std::string url = text_member(*manifest, "url");
    std::optional<PackageSource> source;
    // With an address that does not parse there is no incremental source; the full download then
    // reports the address error.
    if (service_client::parse_service_url(url)) source.emplace(url, positive_size(*manifest));
    if (auto applied = apply_update_package(*envelope, *manifest, source ? &*source : nullptr); !applied) {
      return std::unexpected(applied.error());
    }
  }
  // The reply is the same whether the release was staged just now or was already staged.
  json::Object reply;
  reply.push_back("detail", std::string(kStagedDetail));
  return json::Value(std::move(reply));
}

}  // namespace tarvel::updater
