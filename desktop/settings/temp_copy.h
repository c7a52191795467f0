// A copy of a file under a new random name in a folder, flushed to disk, for a caller
// that checks the copy before moving it into place.
#pragma once

#include <expected>
#include <filesystem>

#include "desktop/settings/app_error.h"
#include "desktop/settings/atomic_write.h"

namespace tarvel::settings {

// The new file is created exclusively and owner-only; on failure it is removed again.
std::expected<std::filesystem::path, AppError> copy_to_temp_file(const std::filesystem::path& source,
                                                                 const std::filesystem::path& folder,
                                                                 const TempFileName& name);

}  // namespace tarvel::settings
