#include <errno.h>
#include <string.h>

#include "common/sys/io_error.h"

namespace tarvel::sys {

IoErrorKind io_error_kind_of(int os_code) {
  switch (os_code) {
    case ENOENT: return IoErrorKind::NotFound;
    case EACCES:
    case EPERM: return IoErrorKind::PermissionDenied;
    case ETIMEDOUT: return IoErrorKind::TimedOut;
    case EINTR: return IoErrorKind::Interrupted;
    default: return IoErrorKind::Other;
  }
}

std::string os_error_text(int os_code) {
  char buf[256];
  // The GNU variant returns a pointer that may or may not be buf.
  const char* text = strerror_r(os_code, buf, sizeof buf);
  return text != nullptr ? std::string(text) : std::string("Unknown error");
}

IoError IoError::last_os_error() { return os(errno); }

}  // namespace tarvel::sys
