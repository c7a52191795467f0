// libcurl and its dependency tree are loaded with the first transfer, so the window's start
// does not pay for them. No program links libcurl: tarvel_sys defines the libcurl functions
// the programs call (callers include <curl/curl.h> and call them as usual), and the first
// call of any of them loads the library. A libcurl function not defined there fails to link,
// which is the sign to add it.
//
// When the library or one of its functions cannot be found, nothing crashes: the functions
// answer as for a failed start (CURLE_FAILED_INIT, no handle, an error text naming the cause)
// and the cleanup functions do nothing.
#pragma once

#include <string>
#include <string_view>

#include "tarvel/test_hooks.h"

namespace tarvel::sys {

// Why libcurl could not be loaded; empty once it is loaded. Loads it when no call has yet.
std::string curl_load_error();

#if TARVEL_TEST_HOOKS
// Test builds: the file the first call loads instead of libcurl's own. It has effect only
// before the first call of the process, so a test of it runs in a process of its own.
void set_curl_library_for_test(std::string_view file);
#endif

}  // namespace tarvel::sys
