// How much memory a process holds, for the traffic figures.
#pragma once

#include <cstdint>
#include <optional>

namespace tarvel::api {

// The process's resident working set in bytes, or nothing when no such process exists.
std::optional<std::uint64_t> process_working_set(std::uint32_t pid);

}  // namespace tarvel::api
