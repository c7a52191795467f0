#include <windows.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "common/sys/process.h"
#include "common/sys/wide_text.h"
#include "desktop/platform/single_instance.h"

namespace tarvel::platform {

namespace {

std::wstring mutex_name(std::string_view name) { return L"Local\\" + sys::wide_from_utf8(name); }
// A named mutex does not tell who holds it: the holder also keeps its process id in a
// small shared section of a related name, freed by the system with the holder.
std::wstring holder_section_name(std::string_view name) { return mutex_name(name) + L".Holder"; }

void publish_holder(std::string_view name) {
  HANDLE section = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(std::uint32_t),
                                      holder_section_name(name).c_str());
  if (section == nullptr) return;  // the lock holds all the same; only its holder stays unknown
  void* view = MapViewOfFile(section, FILE_MAP_WRITE, 0, 0, sizeof(std::uint32_t));
  if (view == nullptr) {
    CloseHandle(section);
    return;
  }
  std::uint32_t pid = GetCurrentProcessId();
  std::memcpy(view, &pid, sizeof pid);
  UnmapViewOfFile(view);
  // The handle stays open for the process's life, as the mutex's does.
}

}  // namespace

// A named mutex in the session's own namespace: the first process to create it keeps the
// handle open for its whole life, and the system frees the name when it ends. No handle at
// all (access denied, say) counts as held by another.
InstanceTake try_take_instance_name(std::string_view name) {
  std::wstring full = mutex_name(name);
  SetLastError(ERROR_SUCCESS);
  HANDLE mutex = CreateMutexW(nullptr, FALSE, full.c_str());
  DWORD error = GetLastError();
  if (mutex != nullptr && error != ERROR_ALREADY_EXISTS) {
    publish_holder(name);
    return InstanceTake::taken();
  }
  if (mutex != nullptr) CloseHandle(mutex);
  return InstanceTake::held();
}

// The session's namespace keeps one session's desktop apart from another's: the name is the
// same whatever DISPLAY a shell may have left in the environment.
std::string session_instance_name() { return std::string(kSingleInstanceName); }

std::optional<std::uint32_t> instance_lock_holder(std::string_view name) {
  HANDLE mutex = OpenMutexW(SYNCHRONIZE, FALSE, mutex_name(name).c_str());
  if (mutex == nullptr) return std::nullopt;
  CloseHandle(mutex);
  HANDLE section = OpenFileMappingW(FILE_MAP_READ, FALSE, holder_section_name(name).c_str());
  if (section == nullptr) return std::nullopt;
  std::optional<std::uint32_t> holder;
  if (const void* view = MapViewOfFile(section, FILE_MAP_READ, 0, 0, sizeof(std::uint32_t))) {
    std::uint32_t pid = 0;
    std::memcpy(&pid, view, sizeof pid);
    UnmapViewOfFile(view);
    // 0: the holder has not written its id yet.
    if (pid != 0 && sys::process_alive(pid)) holder = pid;
  }
  CloseHandle(section);
  return holder;
}

}  // namespace tarvel::platform
