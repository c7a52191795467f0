// What a test build may point elsewhere through the file named by TARVEL_TEST_ENDPOINTS
// (one JSON object; each program reads the members it knows). Builds without test hooks
// never read the file.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarvel::platform {

// A text member of the file; none when there is no file, no such member or no test hooks.
std::optional<std::string> test_endpoint_text(std::string_view member);

}  // namespace tarvel::platform
