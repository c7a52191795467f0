# The digests the desktop expects of the service's shipped files, computed from the staged
# service, core and rule sets (staged into assets/ at configure time) after every build.
set(staged_rule_sets)
foreach(set_name geosite-cn geoip-cn geosite-google)
  list(APPEND staged_rule_sets ${TARVEL_STAGE_DIR}/assets/${set_name}.mrs)
endforeach()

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
target_compile_options(tarvel_service_digests PRIVATE ${TARVEL_WARNINGS})
