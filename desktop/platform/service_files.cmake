# The digests the installer and the desktop expect of the service's shipped files, computed
# from the staged service, core and rule sets (staged into assets/ at configure time) after
# every build.
set(staged_rule_sets)
foreach(set_name geosite-cn geoip-cn geosite-google)
  list(APPEND staged_rule_sets ${TARVEL_STAGE_DIR}/assets/${set_name}.mrs)
endforeach()
set(digests_source ${CMAKE_BINARY_DIR}/generated/tarvel/service_digests.cpp)
add_custom_command(OUTPUT ${digests_source}
  COMMAND ${CMAKE_COMMAND} -DOUT=${digests_source}
          "-DFILES=$<TARGET_FILE:TarvelTunService>;$<TARGET_FILE:testcore>;${staged_rule_sets}"
          -P ${CMAKE_CURRENT_SOURCE_DIR}/service_digests.cmake
  DEPENDS TarvelTunService testcore ${staged_rule_sets} ${CMAKE_CURRENT_SOURCE_DIR}/service_digests.cmake
  COMMENT "Computing the expected service digests"
  VERBATIM)
add_library(tarvel_service_digests STATIC ${digests_source})
target_compile_options(tarvel_service_digests PRIVATE ${TARVEL_WARNINGS})

# The stand-in for the service installer, shipped beside the desktop executable: it installs
# the service files that come with it when they are the ones of its own build.
tarvel_program(TarvelServiceSetup SOURCES service_setup/main_linux.cpp
  DEPS tarvel_service_digests tarvel_crypto tarvel_sys)

# The installer's pin (the SHA-256 of the staged installer) goes into the desktop and into
# the elevated helper, which checks every copy it runs against it.
set(pin_source ${CMAKE_BINARY_DIR}/generated/tarvel/service_installer_pin.cpp)
add_custom_command(OUTPUT ${pin_source}
  COMMAND ${CMAKE_COMMAND} -DOUT=${pin_source} -DINSTALLER=$<TARGET_FILE:TarvelServiceSetup>
          -P ${CMAKE_CURRENT_SOURCE_DIR}/service_digests.cmake
  DEPENDS TarvelServiceSetup ${CMAKE_CURRENT_SOURCE_DIR}/service_digests.cmake
  COMMENT "Computing the service installer's pin"
  VERBATIM)
add_library(tarvel_service_installer_pin STATIC ${pin_source})
target_compile_options(tarvel_service_installer_pin PRIVATE ${TARVEL_WARNINGS})
