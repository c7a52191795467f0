// A temporary machine for the client tests: its own folders, and environment variables
// that point the lookups at them for the test's lifetime.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "tests/helpers/scoped_env.h"

namespace tarvel::clients::testing {

using tarvel::testing::ScopedEnv;

// A fresh folder below the system's temporary one, removed with its contents.
class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tarvel-clients-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline void write_file(const std::filesystem::path& path, const std::string& text,
                       std::filesystem::perms perms = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  std::filesystem::permissions(path, perms);
}

// A PE image whose optional header names `subsystem` (2 windowed, 3 console).
inline std::string pe_image(std::uint16_t subsystem, std::string signature = std::string("PE\0\0", 4)) {
  std::string bytes(0x80 + 96, '\0');
  bytes[0] = 'M';
  bytes[1] = 'Z';
  bytes[60] = static_cast<char>(0x80);
  bytes.replace(0x80, 4, signature);
  bytes[0x80 + 92] = static_cast<char>(subsystem & 0xFF);
  bytes[0x80 + 93] = static_cast<char>(subsystem >> 8);
  return bytes;
}

}  // namespace tarvel::clients::testing
