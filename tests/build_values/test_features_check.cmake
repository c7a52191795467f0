# cmake -P test of the top-level configuration: the test hooks and WebDriver's hold on the
# window are off in a tree of any build type, or of several, unless its configuration asks
# for them; such a tree registers stage_holds_no_test_hooks, a tree with the hooks does not.
# Arguments: SOURCE (the source tree), WORK (a scratch folder), GENERATOR.
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE "${WORK}")

# name | generator | -D options, "," standing for the list separator | ON or OFF
set(cases
  "no build type|${GENERATOR}||OFF"
  "RelWithDebInfo|${GENERATOR}|-DCMAKE_BUILD_TYPE=RelWithDebInfo|OFF"
  "MinSizeRel|${GENERATOR}|-DCMAKE_BUILD_TYPE=MinSizeRel|OFF"
  "Debian's None|${GENERATOR}|-DCMAKE_BUILD_TYPE=None|OFF"
  "Debug|${GENERATOR}|-DCMAKE_BUILD_TYPE=Debug|OFF"
  "several build types|Ninja Multi-Config||OFF"
  "asked for|${GENERATOR}|-DTARVEL_TEST_HOOKS=ON,-DTARVEL_AUTOMATION=ON|ON")

set(n 0)
foreach(case IN LISTS cases)
  string(REGEX MATCH "^([^|]*)\\|([^|]*)\\|([^|]*)\\|([^|]*)$" ignored "${case}")
  set(name "${CMAKE_MATCH_1}")
  set(generator "${CMAKE_MATCH_2}")
  string(REPLACE "," ";" options "${CMAKE_MATCH_3}")
  set(wanted "${CMAKE_MATCH_4}")
  math(EXPR n "${n} + 1")
  set(build "${WORK}/build-${n}")
  execute_process(COMMAND "${CMAKE_COMMAND}" -S "${SOURCE}" -B "${build}" -G "${generator}" ${options}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${name}: configure failed: ${err}")
  endif()
  file(STRINGS "${build}/CMakeCache.txt" cached REGEX "^TARVEL_(TEST_HOOKS|AUTOMATION):BOOL=")
  foreach(option TEST_HOOKS AUTOMATION)
    if(NOT "TARVEL_${option}:BOOL=${wanted}" IN_LIST cached)
      message(FATAL_ERROR "${name}: TARVEL_${option} is not ${wanted}: ${cached}")
    endif()
  endforeach()
  set(digit 0)
  if(wanted STREQUAL "ON")
    set(digit 1)
  endif()
  file(READ "${build}/generated/tarvel/test_hooks.h" header)
  if(NOT header MATCHES "#define TARVEL_TEST_HOOKS ${digit}\n")
    message(FATAL_ERROR "${name}: the generated header does not say ${digit}: ${header}")
  endif()
  execute_process(COMMAND "${CMAKE_CTEST_COMMAND}" --test-dir "${build}" -N -C Release -R "^stage_holds_no_test_hooks$"
    RESULT_VARIABLE rc OUTPUT_VARIABLE listed ERROR_VARIABLE err)
  if(wanted STREQUAL "OFF" AND NOT listed MATCHES "Total Tests: 1\n")
    message(FATAL_ERROR "${name}: stage_holds_no_test_hooks is not registered: ${listed}${err}")
  elseif(wanted STREQUAL "ON" AND NOT listed MATCHES "Total Tests: 0\n")
    message(FATAL_ERROR "${name}: a tree with the hooks registers stage_holds_no_test_hooks: ${listed}")
  endif()
  # Only the caches are kept: the next case needs the disk more than this one's files.
  file(REMOVE_RECURSE "${build}")
endforeach()
