/*
 * Gives a temporary file a known size and write time, then checks that read_file_stamp returns
 * both, and that the removed file is reported as not found.
 */
#include "common/sys/file_stamp.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <string>

#include "common/sys/files.h"

namespace tarvel::sys {
namespace {

namespace fs = std::filesystem;

TEST(FileStampWindows, SizeAndWriteTimeSinceTheUnixEpoch) {
  fs::path file = fs::temp_directory_path() / ("tarvel-stamp-" + std::to_string(GetCurrentProcessId()));
  ASSERT_TRUE(replace_file(file.string(), "12345"));
  // Changing the times needs only the right to write attributes, not content.
  HANDLE h = CreateFileW(file.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // 2009-02-13 23:31:30.1234567 UTC, in 100 ns steps from 1601.
  const std::uint64_t ticks = 116'444'736'000'000'000ull + 12'345'678'901'234'567ull;
  FILETIME when{static_cast<DWORD>(ticks & 0xffffffff), static_cast<DWORD>(ticks >> 32)};
  ASSERT_TRUE(SetFileTime(h, nullptr, nullptr, &when));
  CloseHandle(h);
  auto stamp = read_file_stamp(file);
  ASSERT_TRUE(stamp) << stamp.error().text();
  EXPECT_EQ(stamp->size, 5u);
  // The ticks since 1970, 12,345,678,901,234,567, times 100 ns; the last digits show that no
  // precision is lost.
  EXPECT_TRUE(stamp->mtime_ns == static_cast<unsigned __int128>(1'234'567'890'123'456'700ull));
  fs::remove(file);
  EXPECT_EQ(read_file_stamp(file).error().kind(), IoErrorKind::NotFound);
}

}  // namespace
}  // namespace tarvel::sys
