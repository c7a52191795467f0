#include "desktop/settings/atomic_write.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>

#include "common/sys/files.h"
#include "desktop/settings/file_read.h"

namespace tarvel::settings {
namespace {

namespace fs = std::filesystem;

// A fresh folder of the test's own under the system's temporary folder.
class TempFolder {
 public:
  TempFolder() {
    wchar_t base[MAX_PATH];
    DWORD n = GetTempPathW(MAX_PATH, base);
    path_ = fs::path(std::wstring(base, n)) / (L"tarvel-atomic-" + std::to_wstring(GetCurrentProcessId()));
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::vector<std::wstring> names_in(const fs::path& folder) {
  std::vector<std::wstring> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().wstring());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(AtomicWriteWin32, CreatesTheFoldersAndReplacesWholeWithoutATemporaryLeft) {
  TempFolder dir;
  fs::path target = dir.path() / L"a" / L"b" / L"设置.json";
  ASSERT_TRUE(write_file_atomically(target, "first"));
  ASSERT_TRUE(write_file_atomically(target, "second, longer"));
  EXPECT_EQ(sys::read_whole_file(sys_path(target)), "second, longer");
  EXPECT_EQ(names_in(target.parent_path()), std::vector<std::wstring>{L"设置.json"});
  DWORD attributes = GetFileAttributesW(target.c_str());
  EXPECT_EQ(attributes & FILE_ATTRIBUTE_TEMPORARY, 0u);

  // Python's json.dumps(..., ensure_ascii=False) of {"a": [1, 2], "b": "é"}: 24 bytes, one line.
  fs::path json = dir.path() / L"ui.json";
  ASSERT_TRUE(write_json_file_atomically(json, json::Object{{"a", json::Array{json::Value::u64(1), json::Value::u64(2)}},
                                                            {"b", "\xC3\xA9"}}));
  EXPECT_EQ(sys::read_whole_file(sys_path(json)), "{\"a\": [1, 2], \"b\": \"\xC3\xA9\"}");
}

TEST(AtomicWriteWin32, AFailedMoveLeavesTheTargetAndNoTemporary) {
  TempFolder dir;
  // A folder in the target's place cannot be replaced by a file.
  fs::create_directories(dir.path() / L"taken");
  auto over_folder = write_file_atomically(dir.path() / L"taken", "x");
  ASSERT_FALSE(over_folder);
  EXPECT_EQ(over_folder.error().code, ErrorCode::permission_denied) << over_folder.error().message;
  EXPECT_TRUE(fs::is_directory(dir.path() / L"taken"));

  // A target another program holds open without delete sharing keeps its content.
  fs::path locked = dir.path() / L"locked.txt";
  ASSERT_TRUE(write_file_atomically(locked, "old"));
  HANDLE holder = CreateFileW(locked.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);
  auto over_held = write_file_atomically(locked, "new");
  CloseHandle(holder);
  ASSERT_FALSE(over_held);
  EXPECT_EQ(sys::read_whole_file(sys_path(locked)), "old");
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::wstring>{L"locked.txt", L"taken"}));
}

TEST(AtomicWriteWin32, AFileInTheFoldersPlaceIsAnErrorAndTemporaryNamesFollowThePattern) {
  TempFolder dir;
  ASSERT_TRUE(write_file_atomically(dir.path() / L"plain", "x"));
  auto under_file = write_file_atomically(dir.path() / L"plain" / L"inner.json", "y");
  ASSERT_FALSE(under_file);
  EXPECT_EQ(sys::read_whole_file(sys_path(dir.path() / L"plain")), "x");

  std::string name = random_temp_name({".tarvel-", ".desktop"});
  ASSERT_EQ(name.size(), 8u + 6u + 8u);
  EXPECT_TRUE(name.starts_with(".tarvel-") && name.ends_with(".desktop"));
  for (char c : name.substr(8, 6)) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << name;
  EXPECT_NE(random_temp_name({}), random_temp_name({}));
}

}  // namespace
}  // namespace tarvel::settings
