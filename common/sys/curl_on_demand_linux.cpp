// The libcurl functions the programs call, each loading libcurl on its first use (see
// curl_on_demand.h). The dynamic loader then relocates libcurl and its many dependencies
// (LDAP, SASL, SSH, RTMP, GnuTLS...) when a transfer first needs them, not at exec.
#include "common/sys/curl_on_demand.h"

#include <curl/curl.h>
#include <dlfcn.h>
#include <fmt/format.h>

#include <cstdarg>
#include <mutex>

// <curl/curl.h> wraps these two in macros that hold callers to three arguments; what follows
// defines the functions themselves.
#undef curl_easy_setopt
#undef curl_easy_getinfo

#ifndef TARVEL_CURL_LIBRARY
#error "TARVEL_CURL_LIBRARY names the libcurl file to load (common/sys/CMakeLists.txt)"
#endif

namespace tarvel::sys {

namespace {

// All of libcurl's functions or none: a library lacking one is not used at all, so no handle
// is ever made that its own cleanup could not free.
struct CurlLibrary {
  CURLcode (*global_init)(long) = nullptr;
  CURL* (*easy_init)() = nullptr;
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...) = nullptr;
  CURLcode (*easy_perform)(CURL*) = nullptr;
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...) = nullptr;
  void (*easy_cleanup)(CURL*) = nullptr;
  const char* (*easy_strerror)(CURLcode) = nullptr;
  curl_slist* (*slist_append)(curl_slist*, const char*) = nullptr;
  void (*slist_free_all)(curl_slist*) = nullptr;
  CURLU* (*url)() = nullptr;
  CURLUcode (*url_set)(CURLU*, CURLUPart, const char*, unsigned int) = nullptr;
  void (*url_cleanup)(CURLU*) = nullptr;
  const char* (*url_strerror)(CURLUcode) = nullptr;
  // Empty once loaded; otherwise the loader's reason, and the text the strerror functions give.
  std::string error;
  std::string error_text;
};

#if TARVEL_TEST_HOOKS
std::mutex test_file_lock;
std::string& test_file() {
  static std::string* file = new std::string;
  return *file;
}
#endif

std::string library_file() {
#if TARVEL_TEST_HOOKS
  std::lock_guard lock(test_file_lock);
  if (!test_file().empty()) return test_file();
#endif
  return TARVEL_CURL_LIBRARY;
}

std::string loader_error(std::string_view fallback) {
  const char* why = dlerror();
  return why != nullptr ? std::string(why) : std::string(fallback);
}

template <typename Function>
bool find(void* handle, const char* name, Function& slot, std::string& error) {
  dlerror();
  void* found = dlsym(handle, name);
  if (found == nullptr) {
    error = loader_error(fmt::format("no {} in the library", name));
    return false;
  }
  slot = reinterpret_cast<Function>(found);
  return true;
}

CurlLibrary load() {
  CurlLibrary library;
  const std::string file = library_file();
  dlerror();
  void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    library.error = loader_error(fmt::format("{} did not load", file));
  } else {
    std::string& e = library.error;
    bool complete = find(handle, "curl_global_init", library.global_init, e) &&
                    find(handle, "curl_easy_init", library.easy_init, e) &&
                    find(handle, "curl_easy_setopt", library.easy_setopt, e) &&
                    find(handle, "curl_easy_perform", library.easy_perform, e) &&
                    find(handle, "curl_easy_getinfo", library.easy_getinfo, e) &&
                    find(handle, "curl_easy_cleanup", library.easy_cleanup, e) &&
                    find(handle, "curl_easy_strerror", library.easy_strerror, e) &&
                    find(handle, "curl_slist_append", library.slist_append, e) &&
                    find(handle, "curl_slist_free_all", library.slist_free_all, e) &&
                    find(handle, "curl_url", library.url, e) && find(handle, "curl_url_set", library.url_set, e) &&
                    find(handle, "curl_url_cleanup", library.url_cleanup, e) &&
                    find(handle, "curl_url_strerror", library.url_strerror, e);
    if (complete) return library;
    CurlLibrary refused;
    refused.error = std::move(library.error);
    library = std::move(refused);
    dlclose(handle);
  }
  library.error_text = fmt::format("libcurl could not be loaded: {}", library.error);
  return library;
}

// Never destroyed: detached transfer threads may still call in at exit.
const CurlLibrary& curl_library() {
  static const CurlLibrary* library = new CurlLibrary(load());
  return *library;
}

}  // namespace

std::string curl_load_error() { return curl_library().error; }

#if TARVEL_TEST_HOOKS
void set_curl_library_for_test(std::string_view file) {
  std::lock_guard lock(test_file_lock);
  test_file() = std::string(file);
}
#endif

}  // namespace tarvel::sys

using tarvel::sys::curl_library;

// Hidden: the desktop program exports its symbols (GModule links it with --export-dynamic),
// and exported, these would stand in for libcurl's own in libcurl's internal calls and in any
// other library of the process that uses libcurl.
#define TARVEL_CURL_FUNCTION [[gnu::visibility("hidden")]]

// libcurl's signatures put an enum before the "..."; clang warns that an enum may be promoted,
// but these are int-sized and are not.
#ifdef __clang__
#pragma clang diagnostic ignored "-Wvarargs"
#endif

extern "C" {

TARVEL_CURL_FUNCTION CURLcode curl_global_init(long flags) {
  const auto& library = curl_library();
  return library.global_init != nullptr ? library.global_init(flags) : CURLE_FAILED_INIT;
}

TARVEL_CURL_FUNCTION CURL* curl_easy_init() {
  const auto& library = curl_library();
  return library.easy_init != nullptr ? library.easy_init() : nullptr;
}

// The one argument's type follows from the option's number range, as libcurl reads it.
TARVEL_CURL_FUNCTION CURLcode curl_easy_setopt(CURL* curl, CURLoption option, ...) {
  const auto& library = curl_library();
  if (library.easy_setopt == nullptr) return CURLE_FAILED_INIT;
  const long number = static_cast<long>(option);
  va_list args;
  va_start(args, option);
  CURLcode result = CURLE_UNKNOWN_OPTION;
  if (number < CURLOPTTYPE_OBJECTPOINT) {
    result = library.easy_setopt(curl, option, va_arg(args, long));
  } else if (number < CURLOPTTYPE_FUNCTIONPOINT) {
    result = library.easy_setopt(curl, option, va_arg(args, void*));
  } else if (number < CURLOPTTYPE_OFF_T) {
    result = library.easy_setopt(curl, option, va_arg(args, void (*)()));
  } else if (number < CURLOPTTYPE_BLOB) {
    result = library.easy_setopt(curl, option, va_arg(args, curl_off_t));
  } else if (number < CURLOPTTYPE_BLOB + 10000) {
    result = library.easy_setopt(curl, option, va_arg(args, curl_blob*));
  }
  va_end(args);
  return result;
}

TARVEL_CURL_FUNCTION CURLcode curl_easy_perform(CURL* curl) {
  const auto& library = curl_library();
  return library.easy_perform != nullptr ? library.easy_perform(curl) : CURLE_FAILED_INIT;
}

// Every piece of information is written through the one pointer the caller passes.
TARVEL_CURL_FUNCTION CURLcode curl_easy_getinfo(CURL* curl, CURLINFO info, ...) {
  const auto& library = curl_library();
  if (library.easy_getinfo == nullptr) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, info);
  void* out = va_arg(args, void*);
  va_end(args);
  return library.easy_getinfo(curl, info, out);
}

// Freeing nothing loads nothing: a handle exists only once the library is loaded.
TARVEL_CURL_FUNCTION void curl_easy_cleanup(CURL* curl) {
  if (curl == nullptr) return;
  const auto& library = curl_library();
  if (library.easy_cleanup != nullptr) library.easy_cleanup(curl);
}

TARVEL_CURL_FUNCTION const char* curl_easy_strerror(CURLcode code) {
  const auto& library = curl_library();
  return library.easy_strerror != nullptr ? library.easy_strerror(code) : library.error_text.c_str();
}

TARVEL_CURL_FUNCTION curl_slist* curl_slist_append(curl_slist* list, const char* data) {
  const auto& library = curl_library();
  return library.slist_append != nullptr ? library.slist_append(list, data) : nullptr;
}

TARVEL_CURL_FUNCTION void curl_slist_free_all(curl_slist* list) {
  if (list == nullptr) return;
  const auto& library = curl_library();
  if (library.slist_free_all != nullptr) library.slist_free_all(list);
}

TARVEL_CURL_FUNCTION CURLU* curl_url() {
  const auto& library = curl_library();
  return library.url != nullptr ? library.url() : nullptr;
}

// Without the library no URL handle was ever made, which is libcurl's own answer for one missing.
TARVEL_CURL_FUNCTION CURLUcode curl_url_set(CURLU* handle, CURLUPart what, const char* part, unsigned int flags) {
  const auto& library = curl_library();
  return library.url_set != nullptr ? library.url_set(handle, what, part, flags) : CURLUE_BAD_HANDLE;
}

TARVEL_CURL_FUNCTION void curl_url_cleanup(CURLU* handle) {
  if (handle == nullptr) return;
  const auto& library = curl_library();
  if (library.url_cleanup != nullptr) library.url_cleanup(handle);
}

TARVEL_CURL_FUNCTION const char* curl_url_strerror(CURLUcode code) {
  const auto& library = curl_library();
  return library.url_strerror != nullptr ? library.url_strerror(code) : library.error_text.c_str();
}

}  // extern "C"
