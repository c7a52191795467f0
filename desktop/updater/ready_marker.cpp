/*
 * Accepts a marker path only when its name has the required form and its folder is the update
 * channel folder, and returns it rebuilt from the resolved folder. Both folders pass through
 * comparable_folder first, so links or dots do not make one folder look like two.
 */
#include "desktop/updater/ready_marker.h"

#include <string>
#include <string_view>
#include <system_error>

#include "desktop/updater/release_version.h"

namespace tarvel::updater {

namespace {

// The folder as the comparison sees it: canonical when it exists, else absolute.
std::filesystem::path comparable_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  // A bare file name has an empty parent, which means the current directory; canonical would fail
  // on an empty path.
  std::filesystem::path base = folder.empty() ? std::filesystem::path(".") : folder;
  std::filesystem::path canonical = std::filesystem::canonical(base, ec);
  if (!ec) return canonical;
  std::filesystem::path absolute = std::filesystem::absolute(base, ec);
  if (ec) return base.lexically_normal();
  absolute = absolute.lexically_normal();
  // "a/b/" and "a/b" are one folder.
  if (!absolute.has_filename() && absolute.has_parent_path() && absolute != absolute.root_path()) {
    absolute = absolute.parent_path();
  }
  return absolute;
}

bool valid_marker_name(const std::string& name) {
  constexpr std::string_view kPrefix = "ready-";
  // "ready-" with nothing after it is refused.
  if (!name.starts_with(kPrefix) || name.size() == kPrefix.size()) return false;
  for (char c : std::string_view(name).substr(kPrefix.size())) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::optional<std::filesystem::path> ready_marker_path(const std::filesystem::path& marker) {
  std::string name = marker.filename().string();
  if (!valid_marker_name(name)) return std::nullopt;
  std::filesystem::path folder = comparable_folder(marker.parent_path());
  // A plain path comparison is enough here because both sides were resolved the same way.
  if (folder != comparable_folder(update_channel_dir())) return std::nullopt;
  return folder / name;
}

}  // namespace tarvel::updater
