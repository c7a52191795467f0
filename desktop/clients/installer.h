// The client installer: downloads an AI client's official package, streams it into a
// temporary file beside its target, checks its format, length and pinned digest, flushes
// and marks it as downloaded, and only then moves it over the target.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/crypto/digest.h"
#include "common/json/value.h"
#include "desktop/clients/download_file.h"
#include "desktop/settings/app_error.h"
#include "desktop/settings/transfer_services.h"

namespace tarvel::clients {

inline constexpr std::string_view kNoCompletePackage = "官方下载地址未返回完整安装包。";
inline constexpr std::string_view kPackageFormatMismatch = "官方服务器返回的文件格式与安装包不符。";
inline constexpr std::string_view kDownloadInterrupted = "安装包下载中断，请重试。";
inline constexpr std::string_view kDigestMismatch = "安装包 SHA-256 校验失败，请重新下载。";
inline constexpr std::string_view kInvalidSaveLocation = "保存位置无效。";
inline constexpr std::string_view kArchiveEntryMissing = "specified file not found in archive";
inline constexpr std::string_view kInstallerLogTarget = "tarvel_lib::clients";
inline constexpr std::size_t kDownloadBlock = 131'072;
inline constexpr std::chrono::milliseconds kProgressInterval{200};

enum class PackageKind { exe, zip, msix };
std::string_view package_kind_text(PackageKind kind);
// "exe": "MZ" or the ELF magic; "zip" and "msix": the ZIP local-file signature.
bool package_format_matches(PackageKind kind, std::string_view first_bytes);

// One row of the installer table, with the build's (or a test file's) address and digest.
struct InstallerRow {
  PackageKind kind = PackageKind::exe;
  std::string url;
  // None: the row is not verified. Empty: the row is pinned but this build was given no
  // digest for it, so it is never downloaded (`unpinned_installer_text`).
  std::optional<std::string> sha256;
  // The archive's entries in unpacking order (the Codex row only): its command runner,
  // its sandbox setup and the program itself.
  std::vector<std::string> entries;
};
InstallerRow installer_row(std::string_view client_id, bool cli);

// False when the row is pinned and this build carries no digest for it: the system then
// offers no download, since an unverified program is never installed.
bool installer_available(std::string_view client_id, bool cli);
// Why such a row is refused up front, and what the user can do instead.
std::string unpinned_installer_text(std::string_view client_id, bool cli);

// What the installer needs of the application around it.
class InstallerHost {
 public:
  virtual ~InstallerHost() = default;
  virtual void clear_cancel() = 0;
  // The page cancelled the download, or the application is quitting.
  virtual bool stop_requested() = 0;
  // The main window's dialogs; none before the window exists.
  virtual settings::WindowHost* main_window() = 0;
  // One update of the `tarvel-check-progress` event of the running check.
  virtual void report_progress(json::Value update) = 0;
};

// Case-blind comparison of the file name's extension (after its last dot; a name whose
// only dot is its first character has none) with the package kind.
bool has_package_extension(const std::filesystem::path& path, PackageKind kind);

// A response body streamed into a temporary file beside `target`: the first four bytes
// are checked for the kind's format, the rest written in the pieces the body arrives in,
// with the count, the digest and the progress kept along the way.
class InstallerStream {
 public:
  struct Options {
    PackageKind kind = PackageKind::exe;
    std::optional<std::uint64_t> total;   // the announced length
    std::optional<std::string> sha256;    // expected, lower-case hexadecimal
    unsigned mode = 0600;                 // given before the rename
  };
  InstallerStream(InstallerHost& host, std::filesystem::path target, Options options);

  // Creates the temporary file.
  std::expected<void, settings::AppError> open();
  // One piece of the body. False ends the download: cancelled, or failed.
  bool feed(std::string_view piece);
  // The body is complete: the checks, the flush, the zone mark and the rename; the count.
  // On failure the temporary file is gone and the target is as it was.
  std::expected<std::uint64_t, settings::AppError> finish();

  bool cancelled() const { return cancelled_; }
  const std::optional<settings::AppError>& failure() const { return failure_; }
  std::uint64_t received() const { return received_; }
  // Drops the temporary file now (the download failed elsewhere).
  void abandon() { file_.reset(); }

 private:
  bool accept(std::string_view bytes);
  void report_download_progress(std::uint64_t received);

  InstallerHost& host_;
  std::filesystem::path target_;
  Options options_;
  std::optional<DownloadFile> file_;
  std::optional<crypto::Sha256> digest_;
  std::string head_;
  std::uint64_t received_ = 0;
  bool cancelled_ = false;
  std::optional<settings::AppError> failure_;
  std::chrono::steady_clock::time_point last_report_;
};

// Copies the entries of the downloaded Codex archive, in order, into `folder` under the
// names the application starts them by. Nothing: cancelled.
std::expected<std::optional<std::monostate>, settings::AppError> unpack_client_archive(
    InstallerHost& host, const std::filesystem::path& archive, const std::filesystem::path& folder,
    const std::vector<std::string>& entries);

// The long task behind `download_client`: {"path", "bytes"} or {"cancelled": true}.
std::expected<json::Value, settings::AppError> install_client(InstallerHost& host, const json::Value& payload);

}  // namespace tarvel::clients
