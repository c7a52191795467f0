# The Windows cross configuration: only the libraries whose dependencies exist for Windows
# here, each with its *_win32.cpp seams, and their tests, run under wine. Each folder lists
# its Windows sources in windows.cmake beside its CMakeLists.txt.
if(NOT WIN32)
  message(FATAL_ERROR "TARVEL_WINDOWS_SEAMS needs the Windows toolchain: -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake")
endif()

find_package(Threads REQUIRED)

# GoogleTest from Debian's sources, built with this toolchain.
set(TARVEL_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources (Debian's googletest)")
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
add_subdirectory(${TARVEL_GOOGLETEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
foreach(gtest_target gtest gmock gtest_main)
  if(NOT TARGET GTest::${gtest_target})
    add_library(GTest::${gtest_target} ALIAS ${gtest_target})
  endif()
endforeach()

# fmt header-only, from Debian's headers alone (the rest of /usr/include is Linux's).
set(fmt_headers ${CMAKE_BINARY_DIR}/fmt-headers)
file(MAKE_DIRECTORY ${fmt_headers})
file(CREATE_LINK /usr/include/fmt ${fmt_headers}/fmt SYMBOLIC)
add_library(fmt_header_only INTERFACE)
target_include_directories(fmt_header_only SYSTEM INTERFACE ${fmt_headers})
target_compile_definitions(fmt_header_only INTERFACE FMT_HEADER_ONLY=1)
add_library(fmt::fmt ALIAS fmt_header_only)

# Without optimisation g++ 12 emits C++23's inline std::type_info::operator== beside the
# one the static libstdc++ defines, and the PE linker refuses the pair.
add_link_options($<$<CONFIG:Debug>:-Wl,--allow-multiple-definition>)

# Wide-character Windows calls, and nothing of windows.h that the seams do not use.
add_compile_definitions(UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0A00)

set(TARVEL_PYTHON "")
include(TarvelTargets)
include(build_values)
enable_testing()

set(TARVEL_STAGE_DIR ${CMAKE_BINARY_DIR}/stage)
set(TARVEL_TOOLS_DIR ${TARVEL_STAGE_DIR}/tools)
file(MAKE_DIRECTORY ${TARVEL_STAGE_DIR} ${TARVEL_TOOLS_DIR})

# A folder's windows.cmake names its sources relative to itself, as its CMakeLists does.
function(tarvel_windows_sources out)
  set(list)
  foreach(source IN LISTS ARGN)
    if(IS_ABSOLUTE ${source})
      list(APPEND list ${source})
    else()
      list(APPEND list ${CMAKE_CURRENT_LIST_DIR}/${source})
    endif()
  endforeach()
  set(${out} ${list} PARENT_SCOPE)
endfunction()
macro(tarvel_windows_library name)
  cmake_parse_arguments(WINLIB "" "" "SOURCES;DEPS" ${ARGN})
  tarvel_windows_sources(winlib_sources ${WINLIB_SOURCES})
  tarvel_library(${name} SOURCES ${winlib_sources} DEPS ${WINLIB_DEPS})
endmacro()
macro(tarvel_windows_test name)
  cmake_parse_arguments(WINTEST "" "TIMEOUT" "SOURCES;DEPS" ${ARGN})
  tarvel_windows_sources(wintest_sources ${WINTEST_SOURCES})
  if(NOT WINTEST_TIMEOUT)
    set(WINTEST_TIMEOUT 300)
  endif()
  tarvel_test(${name} SOURCES ${wintest_sources} DEPS ${WINTEST_DEPS} TIMEOUT ${WINTEST_TIMEOUT})
  set_property(TEST ${name} APPEND PROPERTY LABELS windows)
endmacro()

set(TARVEL_WINDOWS_FOLDERS
  common/json common/text common/log common/sync common/sys coreconfig
  desktop/settings desktop/platform desktop/diagnostics service)
foreach(folder IN LISTS TARVEL_WINDOWS_FOLDERS)
  if(EXISTS ${PROJECT_SOURCE_DIR}/${folder}/windows.cmake)
    include(${PROJECT_SOURCE_DIR}/${folder}/windows.cmake)
  endif()
endforeach()

# Every target of ours (GoogleTest's own are not) builds with warnings as errors.
get_property(windows_targets DIRECTORY ${PROJECT_SOURCE_DIR} PROPERTY BUILDSYSTEM_TARGETS)
foreach(target IN LISTS windows_targets)
  get_target_property(type ${target} TYPE)
  if(type MATCHES "^(STATIC_LIBRARY|EXECUTABLE)$")
    get_target_property(options ${target} COMPILE_OPTIONS)
    foreach(flag IN LISTS TARVEL_WARNINGS)
      if(NOT flag IN_LIST options)
        message(FATAL_ERROR "target ${target} compiles without ${flag}")
      endif()
    endforeach()
  endif()
endforeach()
