// Whether a process still runs, and when it was created: a process id alone can be reused
// by a later process, the creation time tells them apart.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>

#include "desktop/settings/app_error.h"

namespace tarvel::platform {

using settings::AppError;

// The creation time as a Windows file time (100 ns units since 1601-01-01 UTC), 0 when
// the process exists but may not be queried; none when there is no such process or it
// has ended (a zombie counts as ended); an I/O error for other failures.
std::expected<std::optional<std::uint64_t>, AppError> query_process_alive(std::uint32_t pid);

}  // namespace tarvel::platform
