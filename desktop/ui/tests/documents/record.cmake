# Records the backend's documents the page's tests draw: each scenario (*.jsonl) runs through
# `tarvel-api drive --record-dir OUT` over a fresh data folder. A scenario's first line is its
# header {"settings": {...}, "args": [...], "env": {...}}: the settings.json it starts from, drive's
# flags and environment variables;
# "{home}" in any line is the scenario's folder, whose data/ is the data folder.
# Usage: cmake -DTOOL=tarvel-api -DSCENARIOS=dir -DOUT=dir -DWORK=dir -P record.cmake
file(REMOVE_RECURSE ${OUT} ${WORK})
file(MAKE_DIRECTORY ${OUT})
file(GLOB scenarios ${SCENARIOS}/*.jsonl)
foreach(scenario IN LISTS scenarios)
  get_filename_component(name ${scenario} NAME_WE)
  set(home ${WORK}/${name})
  file(MAKE_DIRECTORY ${home}/data)
  file(STRINGS ${scenario} lines ENCODING UTF-8)
  # "{home}" stands for the scenario's own folder (absolute paths in settings and payloads).
  list(TRANSFORM lines REPLACE "{home}" "${home}")
  list(POP_FRONT lines header)
  string(JSON settings ERROR_VARIABLE no_settings GET "${header}" settings)
  if(no_settings)
    set(settings "{}")
  endif()
  file(WRITE ${home}/data/settings.json "${settings}")
  set(args)
  string(JSON count ERROR_VARIABLE no_args LENGTH "${header}" args)
  if(NOT no_args AND count GREATER 0)
    math(EXPR last "${count} - 1")
    foreach(i RANGE ${last})
      string(JSON arg GET "${header}" args ${i})
      list(APPEND args ${arg})
    endforeach()
  endif()
  set(env_args)
  string(JSON env_count ERROR_VARIABLE no_env LENGTH "${header}" env)
  if(NOT no_env AND env_count GREATER 0)
    math(EXPR last "${env_count} - 1")
    foreach(i RANGE ${last})
      string(JSON key MEMBER "${header}" env ${i})
      string(JSON value GET "${header}" env ${key})
      list(APPEND env_args "${key}=${value}")
    endforeach()
  endif()
  list(JOIN lines "\n" requests)
  file(WRITE ${home}/requests.jsonl "${requests}\n")
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env --unset=XDG_CONFIG_HOME TARVEL_HOME=${home}/data HOME=${home}
            ${env_args} ${TOOL} drive --record-dir ${OUT} ${args}
    INPUT_FILE ${home}/requests.jsonl
    OUTPUT_VARIABLE replies
    ERROR_VARIABLE errors
    RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${name}: tarvel-api drive exited ${status}\n${errors}")
  endif()
  # A request the backend refused is a scenario that no longer sets up its state.
  string(REPLACE "\n" ";" replies "${replies}")
  set(n 1)
  foreach(reply IN LISTS replies)
    math(EXPR n "${n} + 1")
    if(reply MATCHES "^{\"error\"" OR reply MATCHES "^{\"ok\": false")
      message(FATAL_ERROR "${name}.jsonl line ${n} was refused: ${reply}")
    endif()
  endforeach()
endforeach()
