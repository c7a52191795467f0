// Failures of OpenSSL on well-formed arguments (memory exhaustion, a broken library) are
// programming faults: they stop the program with the library's reason.
#pragma once

#include <string_view>

namespace tarvel::crypto::detail {

[[noreturn]] void openssl_failed(std::string_view what);

inline void check(int ok, std::string_view what) {
  if (ok != 1) openssl_failed(what);
}

}  // namespace tarvel::crypto::detail
