#include <windows.h>
#include <shlobj.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>

#include "common/sync/named_thread.h"
#include "common/sys/wide_text.h"
#include "desktop/diagnostics/app_log.h"
#include "desktop/diagnostics/failure_hook.h"
#include "desktop/diagnostics/system_facts.h"
#include "common/sys/files.h"
#include "desktop/settings/file_read.h"

namespace tarvel::diagnostics {
namespace {

// The same path in the death test's child, which runs the test again up to the statement.
std::filesystem::path record_path(const char* name) {
  wchar_t base[MAX_PATH];
  DWORD n = GetTempPathW(MAX_PATH, base);
  return std::filesystem::path(std::wstring(base, n)) / (std::wstring(L"tarvel-failure-") + std::wstring(name, name + strlen(name)) + L".txt");
}

enum class Fault { ThreadThrows, MainTerminates, ThreadFaults };

// The record the hook writes in a child process that dies of the fault: the level, then the message.
std::string failure_record(const char* name, Fault fault) {
  static std::filesystem::path path;
  path = record_path(name);
  std::filesystem::remove(path);
  EXPECT_DEATH(
      {
        // The filter the hook finds installed before it, and hands the fault on to: here it
        // ends the child quietly rather than start the system's crash report.
        if (fault == Fault::ThreadFaults) {
          SetUnhandledExceptionFilter([](EXCEPTION_POINTERS*) -> LONG { return EXCEPTION_EXECUTE_HANDLER; });
        }
        install_failure_hook([](log::Level level, std::string_view message) {
          std::FILE* f = _wfopen(path.c_str(), L"wb");
          if (f == nullptr) return;
          std::string text = std::string(level == log::Level::Critical ? "CRITICAL" : "ERROR") + "\n" + std::string(message);
          std::fwrite(text.data(), 1, text.size(), f);
          std::fclose(f);
        });
        if (fault == Fault::MainTerminates) {
          try {
            throw std::runtime_error("boom");
          } catch (...) {
            std::terminate();
          }
        }
        // A plain thread with the name: the named-thread helper catches what its body throws.
        std::thread thread([fault] {
          sync::set_current_thread_name("tarvel-crash-report");
          if (fault == Fault::ThreadThrows) throw std::runtime_error("boom");
          *static_cast<volatile int*>(nullptr) = 1;
        });
        thread.join();
      },
      "");
  auto text = sys::read_whole_file(settings::sys_path(path));
  std::filesystem::remove(path);
  return text.value_or("");
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

TEST(FailureHookWin32, AThreadThatThrowsLeavesItsLastWords) {
  auto lines = lines_of(failure_record("thread-throws", Fault::ThreadThrows));
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[0], "ERROR");
  EXPECT_EQ(lines[1], "线程 tarvel-crash-report 中未处理的异常");
  // The frame that threw, found past the runtime's throw function.
  EXPECT_TRUE(lines[2].starts_with("panicked at tarvel_diagnostics_test.exe+0x")) << lines[2];
  EXPECT_TRUE(lines[2].ends_with(":")) << lines[2];
  EXPECT_EQ(lines[3], "boom");
  EXPECT_TRUE(lines[4].starts_with("#0 ")) << lines[4];
}

TEST(FailureHookWin32, TheMainThreadsRecordIsCritical) {
  auto lines = lines_of(failure_record("main-terminates", Fault::MainTerminates));
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0], "CRITICAL");
  EXPECT_EQ(lines[1], "未处理的异常");
  EXPECT_TRUE(lines[2].starts_with("panicked at ")) << lines[2];
  EXPECT_EQ(lines[3], "boom");
}

TEST(FailureHookWin32, AnAccessViolationLeavesTheSameRecord) {
  auto lines = lines_of(failure_record("thread-faults", Fault::ThreadFaults));
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[0], "ERROR");
  EXPECT_EQ(lines[1], "线程 tarvel-crash-report 中未处理的异常");
  EXPECT_TRUE(lines[2].starts_with("panicked at tarvel_diagnostics_test.exe+0x")) << lines[2];
  EXPECT_EQ(lines[3], "exception code 0xC0000005");
}

TEST(SystemFactsWin32, AdminFlagAndVersionFromTheSystem) {
  // The token's membership of the administrators group, asked another way.
  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  PSID admins = nullptr;
  ASSERT_TRUE(AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0,
                                       &admins));
  BOOL member = FALSE;
  CheckTokenMembership(nullptr, admins, &member);
  FreeSid(admins);
  EXPECT_EQ(running_as_admin(), member != FALSE);

  wchar_t product[256];
  DWORD size = sizeof product;
  ASSERT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", L"ProductName",
                         RRF_RT_REG_SZ, nullptr, product, &size),
            ERROR_SUCCESS);
  std::string text = windows_version_text();
  // The product as the key gives it (a build from 22000 on calls Windows 10 by its new name).
  std::string name = sys::utf8_from_wide(product);
  EXPECT_TRUE(text.starts_with(name + "-") || text.find("Windows 11 ") != std::string::npos) << text;
  EXPECT_EQ(system_name_text(), "windows");
}

}  // namespace
}  // namespace tarvel::diagnostics
