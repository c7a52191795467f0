// The files a download passes through: a temporary file beside its target, written,
// flushed, marked as downloaded and only then renamed over the target; and a temporary
// folder for an archive that is unpacked beside its programs.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/sys/io_error.h"

namespace tarvel::clients {

// ".tmp" and six characters of A-Z, a-z and 0-9.
std::string temporary_download_name();

// The temporary file, created exclusively (0600) in the target's folder. Dropped without
// `commit_to`, it is closed and deleted.
class DownloadFile {
 public:
  static std::expected<DownloadFile, sys::IoError> create_in(const std::filesystem::path& folder);
  DownloadFile(DownloadFile&& other) noexcept;
  DownloadFile& operator=(DownloadFile&&) = delete;
  ~DownloadFile();

  const std::filesystem::path& path() const { return path_; }
  std::expected<void, sys::IoError> write(std::string_view bytes);
  // Flushed to the disk.
  std::expected<void, sys::IoError> sync();
  std::expected<void, sys::IoError> set_mode(unsigned mode);
  // Moved over the target, replacing a file there; from then on nothing is deleted.
  std::expected<void, sys::IoError> commit_to(const std::filesystem::path& target);

 private:
  DownloadFile(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::filesystem::path path_;
};

// The Internet-zone mark in the file's user extended attribute "user.Zone.Identifier".
// A file system that keeps no user attributes is no failure: `marked` is then false.
struct ZoneMark {
  bool marked = true;
};
inline constexpr std::string_view kZoneIdentifier = "[ZoneTransfer]\r\nZoneId=3\r\n";
std::expected<ZoneMark, sys::IoError> mark_downloaded_file(const std::filesystem::path& path);

// A folder named as a temporary file, created exclusively (0700) in `folder`.
std::expected<std::filesystem::path, sys::IoError> create_temporary_folder(const std::filesystem::path& folder);

}  // namespace tarvel::clients
