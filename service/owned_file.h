// Files and folders whose owner and mode decide whether the service may trust them.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "service/error.h"

namespace service {

// The file's content when it is a regular file owned by root that neither group nor others
// may write; none otherwise.
std::optional<std::string> readRootOwned(const std::string& path, std::size_t limit);

// A program root may run with trust: a regular file owned by root, not writable by group
// or others.
bool rootOwnedProgram(const std::string& path);

// The folder of the pipe: made (0755) when missing; it must be a real directory, not a
// link, owned by root and not writable by group or others.
Result<void> safeRunDir(const std::string& path);

}  // namespace service
