// A refused thread start as an I/O error carrying the system's reason.
#pragma once

#include "common/sync/named_thread.h"
#include "common/sys/io_error.h"

namespace tarvel::sync {

// The calling thread's last refused start (last_spawn_error's text).
inline sys::IoError spawn_failure() { return sys::IoError::with_message(sys::IoErrorKind::Other, last_spawn_error()); }

}  // namespace tarvel::sync
