/*
 * Classifies Win32 error numbers and fetches their system text as UTF-8, for use by IoError.
 */
#include <windows.h>

#include "common/sys/io_error.h"
#include "common/sys/wide_text.h"

namespace tarvel::sys {

IoErrorKind io_error_kind_of(int os_code) {
  switch (static_cast<DWORD>(os_code)) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: return IoErrorKind::NotFound;
    case ERROR_ACCESS_DENIED:
    case ERROR_PRIVILEGE_NOT_HELD: return IoErrorKind::PermissionDenied;
    case WAIT_TIMEOUT:
    case ERROR_TIMEOUT:
    case ERROR_SEM_TIMEOUT: return IoErrorKind::TimedOut;
    case ERROR_OPERATION_ABORTED: return IoErrorKind::Interrupted;
    case ERROR_HANDLE_EOF: return IoErrorKind::UnexpectedEof;
    default: return IoErrorKind::Other;
  }
}

std::string os_error_text(int os_code) {
  wchar_t* buffer = nullptr;
  // With ALLOCATE_BUFFER the call stores a pointer to its own allocation in buffer, hence the
  // cast. IGNORE_INSERTS leaves placeholders such as %1 in place, since no arguments are passed
  // for them.
  DWORD length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                nullptr, static_cast<DWORD>(os_code), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  if (length == 0 || buffer == nullptr) return "Unknown error";
  // Copied before LocalFree releases the system's buffer.
  std::wstring text(buffer, length);
  LocalFree(buffer);
  // The system's texts end in a line break.
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ')) text.pop_back();
  return utf8_from_wide(text);
}

// Call this right after the failure, since a later API call may overwrite the thread's last error.
IoError IoError::last_os_error() { return os(static_cast<int>(GetLastError())); }

}  // namespace tarvel::sys
