/*
 * Checks data_dir and expand_user against the real environment of a Windows process, in wide text
 * so that a folder name outside ASCII is covered too. Each Env object sets one variable until it
 * goes out of scope: USERPROFILE for the whole test, the other two for a single row.
 */
#include "desktop/settings/data_dir.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <optional>
#include <string>

namespace tarvel::settings {
namespace {

// Sets the variables for one case and puts the old values back.
class Env {
 public:
  Env(const wchar_t* name, const wchar_t* value) : name_(name) {
    wchar_t buffer[32768];
    DWORD n = GetEnvironmentVariableW(name, buffer, 32768);
    if (n > 0) saved_ = std::wstring(buffer, n);
    // A null value removes the variable, which is how a row asks for it to be unset.
    SetEnvironmentVariableW(name, value);
  }
  ~Env() { SetEnvironmentVariableW(name_, saved_ ? saved_->c_str() : nullptr); }
  Env(const Env&) = delete;
  Env& operator=(const Env&) = delete;

 private:
  // Only the pointer is kept, so the name must outlive the object, as the string literals used
  // here do.
  const wchar_t* name_;
  std::optional<std::wstring> saved_;
};

TEST(DataDirWindows, FollowsTheSystemsFoldersAndTarvelHome) {
  wchar_t cwd[MAX_PATH];
  DWORD n = GetCurrentDirectoryW(MAX_PATH, cwd);
  std::wstring here(cwd, n);
  struct Case {
    const wchar_t* tarvel_home;
    const wchar_t* local_app_data;
    std::wstring expected;
  };
  // The "relative" row adds a backslash only when the current folder does not end with one, as a
  // drive root such as "C:\" does.
  const Case cases[] = {
      {nullptr, L"C:\\Users\\u\\AppData\\Local", L"C:\\Users\\u\\AppData\\Local\\Tarvel"},
      {L"", L"D:\\数据", L"D:\\数据\\Tarvel"},
      {L"D:\\mine\\..\\home", L"C:\\x", L"D:\\home"},
      {L"~\\tarvel", L"C:\\x", L"C:\\Users\\u\\tarvel"},
      {L"relative", L"C:\\x", (here.ends_with(L'\\') ? here : here + L"\\") + L"relative"},
      {nullptr, nullptr, L"C:\\Users\\u\\AppData\\Local\\Tarvel"},
  };
  Env profile(L"USERPROFILE", L"C:\\Users\\u");
  for (const Case& c : cases) {
    Env home(L"TARVEL_HOME", c.tarvel_home);
    Env local(L"LOCALAPPDATA", c.local_app_data);
    EXPECT_EQ(data_dir().wstring(), c.expected) << (c.tarvel_home ? c.tarvel_home : L"(unset)");
  }
  EXPECT_EQ(expand_user(L"~").wstring(), L"C:\\Users\\u");
  EXPECT_EQ(run_dir().filename().wstring(), L"run");
}

}  // namespace
}  // namespace tarvel::settings
