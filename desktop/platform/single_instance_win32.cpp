#include <windows.h>

#include <string>

#include "common/sys/wide_text.h"
#include "desktop/platform/single_instance.h"

namespace tarvel::platform {

// A named mutex in the session's own namespace: the first process to create it keeps the
// handle open for its whole life, and the system frees the name when it ends.
bool try_take_instance_name(std::string_view name) {
  std::wstring full = L"Local\\" + sys::wide_from_utf8(name);
  SetLastError(ERROR_SUCCESS);
  HANDLE mutex = CreateMutexW(nullptr, FALSE, full.c_str());
  DWORD error = GetLastError();
  if (mutex != nullptr && error != ERROR_ALREADY_EXISTS) return true;
  if (mutex != nullptr) CloseHandle(mutex);
  return false;
}

}  // namespace tarvel::platform
