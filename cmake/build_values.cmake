# Build values: addresses of outside services, keys, digests and version texts.
# One file; turned into the generated header tarvel/build_values.h.
set(TARVEL_VERSION_TEXT "${PROJECT_VERSION}")

# Google's browser variations service, matched as a sign-in support host.
set(TARVEL_VARIATIONS_HOST "clientservices.googleapis.com")

set(TARVEL_BUILD_VALUES_DIR ${CMAKE_BINARY_DIR}/generated)
configure_file(${CMAKE_CURRENT_LIST_DIR}/build_values.h.in ${TARVEL_BUILD_VALUES_DIR}/tarvel/build_values.h @ONLY)
add_library(tarvel_build_values INTERFACE)
target_include_directories(tarvel_build_values INTERFACE ${TARVEL_BUILD_VALUES_DIR})
