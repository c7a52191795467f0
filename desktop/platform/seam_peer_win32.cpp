// The other process of the Windows seams' tests.
//   tarvel_seam_peer pipe NAME CLIENT_PID echo|silent
//     one instance of the named pipe, the client's process id checked as the service
//     checks it; echo reads one frame (4-byte little-endian length, then the text) and
//     answers {"client_pid":N,"echo":TEXT}; silent answers nothing until the client
//     leaves. Exits 0, or 3 when the client is not the process named.
//   tarvel_seam_peer instance NAME   exits 0 when it took the instance name, 1 when not.
//   tarvel_seam_peer instance NAME hold   takes it, then sleeps until it is ended.
//   tarvel_seam_peer wait            sleeps until it is ended.
//   tarvel_seam_peer exit N          exits N.
//   tarvel_seam_peer -NoProfile -NonInteractive -Command TEXT
//     stands in for PowerShell: exits 9 unless those are its arguments; TEXT "print:T"
//     writes T, "exit:N" exits N, "bytes:HEX" writes those bytes.
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cwchar>
#include <string>

#include "common/sys/wide_text.h"
#include "desktop/platform/single_instance.h"

namespace {

bool read_exact(HANDLE pipe, std::string& out, std::size_t size) {
  while (out.size() < size) {
    char buffer[65536];
    DWORD got = 0;
    DWORD want = static_cast<DWORD>(std::min<std::size_t>(sizeof buffer, size - out.size()));
    if (!ReadFile(pipe, buffer, want, &got, nullptr) && GetLastError() != ERROR_MORE_DATA) return false;
    out.append(buffer, got);
  }
  return true;
}

int serve_pipe(const wchar_t* pipe_name, const wchar_t* client_pid, const wchar_t* mode) {
  std::wstring name = std::wstring(L"\\\\.\\pipe\\") + pipe_name;
  DWORD expected = static_cast<DWORD>(std::wcstoul(client_pid, nullptr, 10));
  bool echo = std::wstring(mode) == L"echo";

  HANDLE pipe = CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                 PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
                                 65536, 65536, 0, nullptr);
  if (pipe == INVALID_HANDLE_VALUE) return 4;
  if (!ConnectNamedPipe(pipe, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) return 5;
  ULONG client = 0;
  if (!GetNamedPipeClientProcessId(pipe, &client) || client != expected) {
    CloseHandle(pipe);
    return 3;
  }
  if (echo) {
    std::string head;
    if (!read_exact(pipe, head, 4)) return 6;
    std::uint32_t length = 0;
    for (int i = 0; i < 4; ++i) length |= static_cast<std::uint32_t>(static_cast<unsigned char>(head[i])) << (8 * i);
    std::string text;
    if (!read_exact(pipe, text, length)) return 6;
    std::string reply = "{\"client_pid\":" + std::to_string(client) + ",\"echo\":" + text + "}";
    std::string frame;
    for (int i = 0; i < 4; ++i) frame.push_back(static_cast<char>((reply.size() >> (8 * i)) & 0xff));
    frame += reply;
    DWORD put = 0;
    if (!WriteFile(pipe, frame.data(), static_cast<DWORD>(frame.size()), &put, nullptr) || put != frame.size()) return 7;
    FlushFileBuffers(pipe);
  }
  // Until the client leaves.
  char byte;
  DWORD got = 0;
  while (ReadFile(pipe, &byte, 1, &got, nullptr) || GetLastError() == ERROR_MORE_DATA) {
  }
  CloseHandle(pipe);
  return 0;
}


void write_out(const std::string& bytes) {
  DWORD put = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), bytes.data(), static_cast<DWORD>(bytes.size()), &put, nullptr);
}

int fake_powershell(int argc, wchar_t** argv) {
  if (argc != 5 || std::wstring(argv[2]) != L"-NonInteractive" || std::wstring(argv[3]) != L"-Command") return 9;
  std::wstring text = argv[4];
  if (text.starts_with(L"print:")) {
    write_out(tarvel::sys::utf8_from_wide(text.substr(6)));
    return 0;
  }
  if (text.starts_with(L"exit:")) return static_cast<int>(std::wcstoul(text.c_str() + 5, nullptr, 10));
  if (text.starts_with(L"bytes:")) {
    std::string bytes;
    for (std::size_t i = 6; i + 1 < text.size(); i += 2) {
      bytes.push_back(static_cast<char>(std::wcstoul(text.substr(i, 2).c_str(), nullptr, 16)));
    }
    write_out(bytes);
    return 0;
  }
  return 8;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  std::wstring what = argc > 1 ? argv[1] : L"";
  if (what == L"-NoProfile") return fake_powershell(argc, argv);
  if (what == L"exit" && argc == 3) return static_cast<int>(std::wcstoul(argv[2], nullptr, 10));
  if (what == L"pipe" && argc == 5) return serve_pipe(argv[2], argv[3], argv[4]);
  if (what == L"instance" && argc == 3) {
    return tarvel::platform::try_take_instance_name(tarvel::sys::utf8_from_wide(argv[2])).took() ? 0 : 1;
  }
  if (what == L"instance" && argc == 4 && std::wstring(argv[3]) == L"hold") {
    if (!tarvel::platform::try_take_instance_name(tarvel::sys::utf8_from_wide(argv[2])).took()) return 1;
    Sleep(INFINITE);
    return 0;
  }
  if (what == L"wait") {
    Sleep(INFINITE);
    return 0;
  }
  return 2;
}
