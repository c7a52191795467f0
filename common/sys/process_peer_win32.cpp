// The child program of the process tests under Windows.
//   exit N        exits with N
//   echo          copies standard input to standard output
//   streams       "out1" to standard output, "err" to standard error, "out2" to output
//   env NAME      prints the variable's value, or "<none>"
//   cwd           prints the working folder
//   args ...      prints each argument on a line of its own
//   wait          sleeps until it is ended
//   tie           starts "wait" tied to its own life, prints its id, then waits
//   tree          starts "wait" untied, prints its id, then waits
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/sys/process.h"
#include "common/sys/wide_text.h"

namespace {

void put(const std::string& text, DWORD stream = STD_OUTPUT_HANDLE) {
  DWORD put = 0;
  WriteFile(GetStdHandle(stream), text.data(), static_cast<DWORD>(text.size()), &put, nullptr);
  FlushFileBuffers(GetStdHandle(stream));
}

int start_waiter(bool tied) {
  auto self = tarvel::sys::executable_path();
  if (!self) return 20;
  tarvel::sys::SpawnOptions options;
  options.stdin_mode = tarvel::sys::Stdio::Null;
  options.stdout_mode = tarvel::sys::Stdio::Null;
  options.kill_on_close = tied;
  auto child = tarvel::sys::spawn(tarvel::sys::Command{*self, {"wait"}, false, {}, {}}, options);
  if (!child) return 21;
  put(std::to_string(child->id()) + "\n");
  Sleep(INFINITE);
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  std::wstring what = argc > 1 ? argv[1] : L"";
  if (what == L"exit" && argc == 3) return std::wcstol(argv[2], nullptr, 10);
  if (what == L"echo") {
    char buffer[65536];
    DWORD got = 0;
    while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof buffer, &got, nullptr) && got > 0) {
      put(std::string(buffer, got));
    }
    return 0;
  }
  if (what == L"streams") {
    put("out1\n");
    put("err\n", STD_ERROR_HANDLE);
    put("out2\n");
    return 0;
  }
  if (what == L"env" && argc == 3) {
    const wchar_t* value = _wgetenv(argv[2]);
    put(value != nullptr ? tarvel::sys::utf8_from_wide(value) : std::string("<none>"));
    return 0;
  }
  if (what == L"cwd") {
    wchar_t folder[MAX_PATH];
    DWORD n = GetCurrentDirectoryW(MAX_PATH, folder);
    put(tarvel::sys::utf8_from_wide(std::wstring(folder, n)));
    return 0;
  }
  if (what == L"args") {
    for (int i = 2; i < argc; ++i) put(tarvel::sys::utf8_from_wide(argv[i]) + "\n");
    return 0;
  }
  if (what == L"wait") {
    Sleep(INFINITE);
    return 0;
  }
  if (what == L"tie") return start_waiter(true);
  if (what == L"tree") return start_waiter(false);
  return 2;
}
