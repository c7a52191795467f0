# Helpers that give every folder the same few-line CMakeLists.

set(TARVEL_WARNINGS -Wall -Wextra -Werror)
set(TARVEL_SANITIZER_FLAGS)
if(TARVEL_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "TARVEL_FUZZ needs clang (CC=clang-14 CXX=clang++-14)")
  endif()
  # Every object, libraries included, carries coverage and the sanitizers, so libFuzzer is
  # guided by the parsers it calls and ASan checks them; only fuzz targets link libFuzzer's main.
  add_compile_options(-fsanitize=fuzzer-no-link)
  set(TARVEL_SANITIZER_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
elseif(TARVEL_SANITIZE)
  set(TARVEL_SANITIZER_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
elseif(TARVEL_TSAN)
  set(TARVEL_SANITIZER_FLAGS -fsanitize=thread)
endif()
if(TARVEL_SANITIZER_FLAGS)
  add_compile_options(${TARVEL_SANITIZER_FLAGS})
  add_link_options(${TARVEL_SANITIZER_FLAGS})
endif()
# Debug information is kept compressed: every test program links the libraries it tests
# whole, and in the Debug and sanitizer trees their plain debug sections fill a machine's disk.
if(NOT WIN32 AND CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  add_compile_options(-gz)
  add_link_options(-gz)
endif()

# tarvel_library(name SOURCES ... DEPS ...): one static library per folder.
function(tarvel_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${TARVEL_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# The command prefix that runs a test program in a network namespace of its own, with only
# its loopback up.
set(TARVEL_PRIVATE_NETWORK unshare --net sh -c "ip link set lo up && exec \"$0\" \"$@\"")

# tarvel_test(name SOURCES ... DEPS ... [LABEL unit] [PRIVATE_NETWORK]): one GoogleTest binary
# per folder. PRIVATE_NETWORK runs it in a network namespace of its own, for programs that
# hand ports over by letting them go (free a port, then a child binds it) or count on a
# port just found free staying unused, which a test running beside (of this or another
# build tree) would otherwise take in between.
function(tarvel_test name)
  cmake_parse_arguments(ARG "PRIVATE_NETWORK" "LABEL;TIMEOUT" "SOURCES;DEPS" ${ARGN})
  if(NOT ARG_LABEL)
    set(ARG_LABEL unit)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${TARVEL_WARNINGS})
  target_compile_definitions(${name} PRIVATE
    TARVEL_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    TARVEL_STAGE_DIR="${TARVEL_STAGE_DIR}"
    TARVEL_TOOLS_DIR="${TARVEL_TOOLS_DIR}"
    TARVEL_PYTHON="${TARVEL_PYTHON}")
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(ARG_PRIVATE_NETWORK)
    add_test(NAME ${name} COMMAND ${TARVEL_PRIVATE_NETWORK} $<TARGET_FILE:${name}>)
  else()
    add_test(NAME ${name} COMMAND ${name})
  endif()
  set_tests_properties(${name} PROPERTIES LABELS ${ARG_LABEL} TIMEOUT ${ARG_TIMEOUT})
endfunction()

# tarvel_tool(name SOURCES ... DEPS ...): developer and test tools, staged under stage/tools.
function(tarvel_tool name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${TARVEL_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${TARVEL_TOOLS_DIR})
endfunction()

# tarvel_program(name DEST <dir under the install root> OUTPUT_NAME n SOURCES ... DEPS ...):
# a shipped program, staged and installed in the same place.
function(tarvel_program name)
  cmake_parse_arguments(ARG "" "DEST;OUTPUT_NAME" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${TARVEL_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  if(NOT ARG_OUTPUT_NAME)
    set(ARG_OUTPUT_NAME ${name})
  endif()
  set(stage ${TARVEL_STAGE_DIR})
  if(ARG_DEST)
    set(stage ${TARVEL_STAGE_DIR}/${ARG_DEST})
  endif()
  set_target_properties(${name} PROPERTIES OUTPUT_NAME ${ARG_OUTPUT_NAME} RUNTIME_OUTPUT_DIRECTORY ${stage})
  if(ARG_DEST)
    install(TARGETS ${name} RUNTIME DESTINATION ${ARG_DEST})
  else()
    install(TARGETS ${name} RUNTIME DESTINATION .)
  endif()
endfunction()

# tarvel_fuzz(name SOURCES ... DEPS ...): a LLVMFuzzerTestOneInput target. The default build
# links it into a driver that replays fuzz/corpus/<name>/ and then feeds mutated inputs for a
# bounded time under ctest; TARVEL_FUZZ=ON with clang builds a real libFuzzer binary instead.
function(tarvel_fuzz name)
  cmake_parse_arguments(ARG "" "SECONDS" "SOURCES;DEPS" ${ARGN})
  if(NOT ARG_SECONDS)
    set(ARG_SECONDS 3)
  endif()
  set(target fuzz_${name})
  add_executable(${target} ${ARG_SOURCES})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_options(${target} PRIVATE ${TARVEL_WARNINGS})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS})
  set(corpus ${PROJECT_SOURCE_DIR}/fuzz/corpus/${name})
  if(TARVEL_FUZZ)
    target_link_options(${target} PRIVATE -fsanitize=fuzzer)
  else()
    target_link_libraries(${target} PRIVATE tarvel_fuzz_driver)
    add_test(NAME ${target} COMMAND ${target} --seconds ${ARG_SECONDS} ${corpus})
    set_tests_properties(${target} PROPERTIES LABELS unit TIMEOUT 120)
  endif()
endfunction()

# tarvel_require_warnings(dir): fails the configuration if a library or program defined
# under `dir` compiles without the project's warnings-as-errors, so none slips in unnoticed.
function(tarvel_require_warnings dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|OBJECT_LIBRARY|MODULE_LIBRARY|EXECUTABLE)$")
      get_target_property(options ${target} COMPILE_OPTIONS)
      foreach(flag IN LISTS TARVEL_WARNINGS)
        if(NOT flag IN_LIST options)
          message(FATAL_ERROR "target ${target} (${dir}) compiles without ${flag}")
        endif()
      endforeach()
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    tarvel_require_warnings(${subdir})
  endforeach()
endfunction()
