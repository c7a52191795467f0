# The built-in web roots of the desktop's own HTTPS clients: Debian's ca-certificates
# bundle (the Mozilla set), turned into a source file at configure time, so the clients
# never read the system's store.
file(GLOB tarvel_web_root_files CONFIGURE_DEPENDS /usr/share/ca-certificates/mozilla/*.crt)
if(NOT tarvel_web_root_files)
  message(FATAL_ERROR "no web roots in /usr/share/ca-certificates/mozilla: run scripts/setup (package ca-certificates)")
endif()
list(SORT tarvel_web_root_files)
set(TARVEL_WEB_ROOTS_PEM "")
foreach(root IN LISTS tarvel_web_root_files)
  file(READ ${root} pem)
  string(APPEND TARVEL_WEB_ROOTS_PEM "${pem}")
endforeach()
set(TARVEL_WEB_ROOTS_SOURCE ${CMAKE_BINARY_DIR}/generated/tarvel/web_roots.cpp)
file(CONFIGURE OUTPUT ${TARVEL_WEB_ROOTS_SOURCE} CONTENT [=[
// Generated from the system's ca-certificates at configure time; do not edit.
#include "common/crypto/web_roots.h"

namespace tarvel::crypto {
std::string_view builtin_web_roots() {
  return R"pem(@TARVEL_WEB_ROOTS_PEM@)pem";
}
}  // namespace tarvel::crypto
]=] @ONLY)
