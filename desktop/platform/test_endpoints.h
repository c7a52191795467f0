// What a test build may point elsewhere through the file named by TARVEL_TEST_ENDPOINTS
// (one JSON object; each program reads the members it knows). A build without the test
// hooks holds no reader of the file: each member is none.
#pragma once

#include "common/sys/outside_endpoints.h"

namespace tarvel::platform {

using sys::test_endpoint_text;

}  // namespace tarvel::platform
