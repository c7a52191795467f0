// The helper's action start-service NAME: starts the one service it may start.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tarvel::platform::elevated {

bool accepts_start_service(const std::vector<std::string>& arguments);
// 0 when the service was started or already runs, 1 otherwise.
std::uint32_t start_service(const std::vector<std::string>& arguments);

}  // namespace tarvel::platform::elevated
