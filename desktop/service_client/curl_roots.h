// The peer check both libcurl clients of the maker's services share.
#pragma once

#include <curl/curl.h>

namespace tarvel::service_client {

// Has libcurl check the peer and its name against the built-in web roots, or against the
// test CA file a test build names, and never against the system's own certificate folder.
void verify_peer_with_web_roots(CURL* handle);

}  // namespace tarvel::service_client
