// Test helpers shared by the tests that compare with Python: hex texts and a run of
// /usr/bin/python3 on a script with a given standard input.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>

#include "common/crypto/bytes.h"
#include "common/crypto/digest.h"
#include "common/crypto/random.h"

namespace tarvel::crypto::testing {

inline Bytes from_hex(std::string_view hex) {
  Bytes out;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(nibble(hex[i]) * 16 + nibble(hex[i + 1])));
  }
  return out;
}

// The first N bytes (zero-filled when shorter), for keys and nonces of fixed size.
template <std::size_t N>
std::array<std::uint8_t, N> array_of(ByteView b) {
  std::array<std::uint8_t, N> out{};
  std::copy_n(b.begin(), std::min(N, b.size()), out.begin());
  return out;
}

inline std::string read_file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_file_bytes(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A folder of its own under the system's temporary folder, removed at the end of the test.
class TempDir {
 public:
  TempDir() : path_(std::filesystem::temp_directory_path() / ("tarvel-test-" + random_token())) {
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Runs the script with Debian's Python, `input` on its standard input; returns its output.
// A failing script fails the test with its error output.
inline std::string run_python(std::string_view script, std::string_view input) {
  TempDir dir;
  write_file_bytes(dir.path() / "script.py", script);
  write_file_bytes(dir.path() / "in", input);
  std::string command = std::string(TARVEL_PYTHON) + " '" + (dir.path() / "script.py").string() + "' < '" +
                        (dir.path() / "in").string() + "' > '" + (dir.path() / "out").string() + "' 2> '" +
                        (dir.path() / "err").string() + "'";
  int rc = std::system(command.c_str());
  EXPECT_EQ(rc, 0) << read_file_bytes(dir.path() / "err");
  return read_file_bytes(dir.path() / "out");
}

inline std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    lines.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

}  // namespace tarvel::crypto::testing
