# Cross build for Windows x86-64 with Debian's mingw-w64 posix toolchain (std::thread and
# friends need the posix threads model). The runtime is linked statically so the
# programs run with nothing beside them; wine runs the tests.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TARVEL_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TARVEL_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TARVEL_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${TARVEL_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${TARVEL_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

find_program(TARVEL_WINE wine REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${TARVEL_WINE})

# Only the libraries whose dependencies exist for Windows here.
set(TARVEL_WINDOWS_SEAMS ON CACHE BOOL "Build only the libraries whose dependencies exist for Windows")
