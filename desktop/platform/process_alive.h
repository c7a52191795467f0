// Whether a process still runs, and when it was created, as the desktop's errors carry it.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>

#include "desktop/settings/app_error.h"

namespace tarvel::platform {

using settings::AppError;

// sys::query_process_start with its failure as an I/O AppError.
std::expected<std::optional<std::uint64_t>, AppError> query_process_alive(std::uint32_t pid);

}  // namespace tarvel::platform
