// TARVEL_SANITIZED in a build under AddressSanitizer or ThreadSanitizer, for the checks whose
// memory bounds or signal handlers a sanitizer's own would meet (GCC names the sanitizers by
// macro, clang by feature).
#pragma once

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TARVEL_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TARVEL_SANITIZED 1
#endif
#endif
