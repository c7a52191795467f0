// The other process of the Windows seams' tests (seam_peer_win32.cpp), started beside
// the test binary. Tests only.
#pragma once

#include <windows.h>

#include <optional>
#include <string>

namespace tarvel::platform::test {

class SeamPeer {
 public:
  // The peer with these arguments (after the program's own name).
  explicit SeamPeer(const std::wstring& arguments, DWORD flags = 0) {
    wchar_t self[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring path(self, n);
    std::wstring exe = path.substr(0, path.find_last_of(L"\\/") + 1) + L"tarvel_seam_peer.exe";
    std::wstring command = L"\"" + exe + L"\" " + arguments;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    started_ = CreateProcessW(exe.c_str(), command.data(), nullptr, nullptr, FALSE, flags, nullptr, nullptr, &startup,
                              &info_) != FALSE;
  }
  SeamPeer(const SeamPeer&) = delete;
  SeamPeer& operator=(const SeamPeer&) = delete;
  ~SeamPeer() {
    if (!started_) return;
    if (WaitForSingleObject(info_.hProcess, 0) == WAIT_TIMEOUT) TerminateProcess(info_.hProcess, 1);
    CloseHandle(info_.hProcess);
    CloseHandle(info_.hThread);
  }
  bool started() const { return started_; }
  DWORD pid() const { return info_.dwProcessId; }
  HANDLE process() const { return info_.hProcess; }
  // The exit code, or none when it is still running after the wait.
  std::optional<DWORD> wait(DWORD ms) const {
    if (WaitForSingleObject(info_.hProcess, ms) != WAIT_OBJECT_0) return std::nullopt;
    DWORD code = 0;
    GetExitCodeProcess(info_.hProcess, &code);
    return code;
  }

 private:
  bool started_ = false;
  PROCESS_INFORMATION info_{};
};

}  // namespace tarvel::platform::test
