# The service's shipped files and the digests the desktop expects of them. The three rule
# sets are small placeholders staged into assets/; the expected digests are computed from
# the staged service, core and rule sets after every build of them.
set(TARVEL_RULE_SETS geosite-cn geoip-cn geosite-google)
set(staged_rule_sets)
foreach(set_name IN LISTS TARVEL_RULE_SETS)
  set(staged ${TARVEL_STAGE_DIR}/assets/${set_name}.mrs)
  add_custom_command(OUTPUT ${staged}
    COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/coreconfig/rule_sets/${set_name}.mrs ${staged}
    DEPENDS ${PROJECT_SOURCE_DIR}/coreconfig/rule_sets/${set_name}.mrs
    COMMENT "Staging rule set ${set_name}")
  list(APPEND staged_rule_sets ${staged})
  install(FILES ${PROJECT_SOURCE_DIR}/coreconfig/rule_sets/${set_name}.mrs DESTINATION assets)
endforeach()
add_custom_target(tarvel_rule_sets ALL DEPENDS ${staged_rule_sets})

# The stand-in for the service installer, shipped beside the desktop executable.
tarvel_program(TarvelServiceSetup SOURCES service_setup/main_linux.cpp)

# The installer's pin (the SHA-256 of the staged installer) goes into the desktop and into
# the elevated helper, which checks every copy it runs against it.
set(digests_source ${CMAKE_BINARY_DIR}/generated/tarvel/service_digests.cpp)
add_custom_command(OUTPUT ${digests_source}
  COMMAND ${CMAKE_COMMAND} -DOUT=${digests_source}
          "-DFILES=$<TARGET_FILE:TarvelTunService>;$<TARGET_FILE:testcore>;${staged_rule_sets}"
          -DINSTALLER=$<TARGET_FILE:TarvelServiceSetup>
          -P ${CMAKE_CURRENT_SOURCE_DIR}/service_digests.cmake
  DEPENDS TarvelTunService testcore TarvelServiceSetup ${staged_rule_sets}
          ${CMAKE_CURRENT_SOURCE_DIR}/service_digests.cmake
  COMMENT "Computing the expected service digests"
  VERBATIM)
add_library(tarvel_service_digests STATIC ${digests_source})
add_dependencies(tarvel_service_digests tarvel_rule_sets)
