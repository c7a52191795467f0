/*
 * Packs an executable's size and write time into a fixed 24-byte block and hashes it, so the stamp
 * does not depend on the machine's byte order.
 */
#include "desktop/api/state/build_stamp.h"

#include <array>

#include "common/crypto/digest.h"

namespace tarvel::api {

std::string build_stamp_of(const FileStamp& stamp) {
  std::array<std::uint8_t, 24> bytes{};
  // The lowest byte goes first: a size of 258 gives 2, 1 and then six zeros.
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(stamp.size >> (8 * i));
  for (int i = 0; i < 16; ++i) bytes[8 + i] = static_cast<std::uint8_t>(stamp.mtime_ns >> (8 * i));
  auto digest = crypto::sha256(bytes);
  return crypto::hex_lower(digest);
}

std::expected<std::string, sys::IoError> ui_build_stamp(const std::filesystem::path& path) {
  auto stamp = read_file_stamp(path);
  if (!stamp) return std::unexpected(stamp.error());
  return build_stamp_of(*stamp);
}

}  // namespace tarvel::api
