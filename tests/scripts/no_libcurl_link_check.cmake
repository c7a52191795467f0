# Fails when one of FILES lists libcurl among the libraries it needs: the programs load it
# with their first transfer (common/sys/curl_on_demand.h), and a direct link would have the
# dynamic loader bring it and its dependency tree in at every start. Fails too when one
# exports a libcurl function of its own: those stand-ins are for the program's own calls, and
# exported they would take the place of libcurl's in libcurl itself.
#
# usage: cmake -DREADELF=readelf "-DFILES=a;b" -P no_libcurl_link_check.cmake
set(faults)
foreach(file IN LISTS FILES)
  execute_process(COMMAND ${READELF} -d -W --dyn-syms ${file} OUTPUT_VARIABLE dynamic ERROR_VARIABLE problem
                  RESULT_VARIABLE code)
  # A program without one NEEDED entry was not read at all.
  if(NOT code EQUAL 0 OR NOT dynamic MATCHES "\\(NEEDED\\)")
    message(FATAL_ERROR "cannot read the dynamic section of ${file}: ${problem}")
  endif()
  if(dynamic MATCHES "\\(NEEDED\\)[^\n]*\\[(libcurl[^]\n]*)\\]")
    list(APPEND faults "${file} needs ${CMAKE_MATCH_1}")
  endif()
  if(dynamic MATCHES "FUNC +[A-Z]+ +DEFAULT +[0-9]+ (curl_[a-z_]+)")
    list(APPEND faults "${file} exports ${CMAKE_MATCH_1}")
  endif()
endforeach()
if(faults)
  list(JOIN faults "\n  " text)
  message(FATAL_ERROR "libcurl at exec:\n  ${text}")
endif()
list(LENGTH FILES count)
message(STATUS "${count} programs: none needs libcurl or exports its functions")
