// The log's file, opened for appending and readable by the user alone.
#pragma once

#include <cstdio>
#include <filesystem>

namespace tarvel::diagnostics {

// Opens `path` for appending, unbuffered; a new file is created 0600, an existing one
// keeps its mode. Null when it cannot be opened.
std::FILE* open_log_file(const std::filesystem::path& path);

}  // namespace tarvel::diagnostics
