# cmake -P test of cmake/build_values.cmake: a pinned digest is empty or 64 lower-case
# hexadecimal digits, the Codex archive's entries are three plain names, configure refuses
# anything else naming the variable, and the values given reach the generated header.
# Arguments: SOURCE (the source tree), WORK (a scratch folder), GENERATOR.
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}/project")
file(WRITE "${WORK}/project/CMakeLists.txt" "cmake_minimum_required(VERSION 3.25)
project(values VERSION 1.2.3 LANGUAGES NONE)
list(APPEND CMAKE_MODULE_PATH \"${SOURCE}/cmake\")
include(build_values)
")

set(good "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef")
string(TOUPPER "${good}" upper)
string(SUBSTRING "${good}" 0 63 short)
# name | -D option, "," standing for the list separator | the variable configure must
# name, or "" when it must succeed
set(cases
  "a pinned digest|-DTARVEL_CLIENT_SHA256_CLAUDE_CLI=${good}|"
  "other archive entries|-DTARVEL_CODEX_ARCHIVE_ENTRIES=runner.bin,sandbox-setup.bin,codex.bin|"
  "an empty digest|-DTARVEL_CLOUD_MIHOMO_SHA256_ARM64=|"
  "upper-case digits|-DTARVEL_CLIENT_SHA256_CHATGPT_CLI=${upper}|TARVEL_CLIENT_SHA256_CHATGPT_CLI"
  "63 digits|-DTARVEL_CLOUD_MIHOMO_SHA256_AMD64=${short}|TARVEL_CLOUD_MIHOMO_SHA256_AMD64"
  "65 digits|-DTARVEL_CLIENT_SHA256_ANTIGRAVITY_DESKTOP=${good}0|TARVEL_CLIENT_SHA256_ANTIGRAVITY_DESKTOP"
  "a trailing blank|-DTARVEL_CLIENT_SHA256_ANTIGRAVITY_CLI=${short} |TARVEL_CLIENT_SHA256_ANTIGRAVITY_CLI"
  "two archive entries|-DTARVEL_CODEX_ARCHIVE_ENTRIES=runner.bin,codex.bin|TARVEL_CODEX_ARCHIVE_ENTRIES"
  "an empty archive entry|-DTARVEL_CODEX_ARCHIVE_ENTRIES=runner.bin,,codex.bin|TARVEL_CODEX_ARCHIVE_ENTRIES"
  "a quote in an entry|-DTARVEL_CODEX_ARCHIVE_ENTRIES=a\",b,c|TARVEL_CODEX_ARCHIVE_ENTRIES")

set(n 0)
foreach(case IN LISTS cases)
  string(REGEX MATCH "^([^|]*)\\|(.*)\\|([^|]*)$" ignored "${case}")
  set(name "${CMAKE_MATCH_1}")
  string(REPLACE "," ";" option "${CMAKE_MATCH_2}")
  set(refused "${CMAKE_MATCH_3}")
  math(EXPR n "${n} + 1")
  set(build "${WORK}/build-${n}")
  execute_process(COMMAND "${CMAKE_COMMAND}" -S "${WORK}/project" -B "${build}" -G "${GENERATOR}" "${option}"
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(refused STREQUAL "")
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "${name}: configure failed: ${err}")
    endif()
    file(READ "${build}/generated/tarvel/build_values.h" header)
    string(REGEX REPLACE "^-D[A-Z0-9_]+=" "" value "${option}")
    string(REPLACE ";" "\", \"" value "${value}")
    string(FIND "${header}" "\"${value}\"" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "${name}: the header does not hold \"${value}\"")
    endif()
  elseif(rc EQUAL 0)
    message(FATAL_ERROR "${name}: configure took ${option}")
  elseif(NOT err MATCHES "${refused} must be")
    message(FATAL_ERROR "${name}: the error does not name ${refused}: ${err}")
  endif()
endforeach()
