# Every dependency is a Debian 12 package installed by scripts/setup.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(GTest REQUIRED)
find_package(fmt REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(benchmark QUIET)

pkg_check_modules(YAML REQUIRED IMPORTED_TARGET yaml-0.1)
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc icu-i18n)
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
# No program links libcurl: common/sys loads it with the first transfer (curl_on_demand.h),
# by the name its link library would have put in their dynamic section.
set(curl_link_library ${CURL_LINK_LIBRARIES})
list(FILTER curl_link_library INCLUDE REGEX "/libcurl[.]so$")
execute_process(COMMAND ${CMAKE_READELF} -d ${curl_link_library} OUTPUT_VARIABLE curl_dynamic RESULT_VARIABLE curl_read)
if(NOT curl_read EQUAL 0 OR NOT curl_dynamic MATCHES "Library soname: \\[([^]]+)\\]")
  message(FATAL_ERROR "no soname in libcurl's link library (${CURL_LINK_LIBRARIES})")
endif()
set(TARVEL_CURL_SONAME ${CMAKE_MATCH_1})
find_package(ZLIB REQUIRED)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlienc libbrotlidec)
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1)
pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11)
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0)
pkg_check_modules(DBUSMENU_GTK REQUIRED IMPORTED_TARGET dbusmenu-gtk3-0.4)

set(TARVEL_PYTHON /usr/bin/python3)

# Real files from outside, kept beside the repository rather than in it.
set(default_testdata ${PROJECT_SOURCE_DIR}/../shared/testdata)
if(NOT EXISTS ${default_testdata})
  set(default_testdata /work/shared/testdata)
endif()
set(TARVEL_TESTDATA_DIR ${default_testdata} CACHE PATH "Real outside files the tests read")
