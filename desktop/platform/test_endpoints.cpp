/*
 * Forwards a lookup of one test endpoint member to the shared sys reader.
 */
#include "desktop/platform/test_endpoints.h"

#include "common/sys/outside_endpoints.h"

namespace tarvel::platform {

std::optional<std::string> test_endpoint_text(std::string_view member) { return sys::test_endpoint_text(member); }

}  // namespace tarvel::platform
