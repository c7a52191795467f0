tarvel_windows_library(tarvel_sys
  SOURCES app_clock.cpp clock_win32.cpp environment_win32.cpp io_error.cpp io_error_win32.cpp wide_text_win32.cpp
          files_win32.cpp outside_endpoints.cpp process_win32.cpp pipe_end.cpp command_line.cpp service_manager_win32.cpp
          file_stamp_win32.cpp local_address_win32.cpp socket.cpp socket_win32.cpp port_draw.cpp
          tcp_table_win32.cpp adapters_win32.cpp
  DEPS Threads::Threads fmt::fmt tarvel_json tarvel_text tarvel_build_values advapi32 iphlpapi ws2_32)
tarvel_windows_test(tarvel_sys_test
  SOURCES app_clock_test.cpp io_error_test.cpp files_win32_test.cpp files_test.cpp process_win32_test.cpp service_manager_win32_test.cpp file_stamp_win32_test.cpp local_address_win32_test.cpp
          socket_test.cpp tcp_table_win32_test.cpp adapters_win32_test.cpp
  DEPS tarvel_sys)
# The child program of the process tests, beside the test binary.
add_executable(tarvel_process_peer ${CMAKE_CURRENT_LIST_DIR}/process_peer_win32.cpp)
target_include_directories(tarvel_process_peer PRIVATE ${PROJECT_SOURCE_DIR})
target_compile_options(tarvel_process_peer PRIVATE ${TARVEL_WARNINGS} -municode)
target_link_options(tarvel_process_peer PRIVATE -municode)
target_link_libraries(tarvel_process_peer PRIVATE tarvel_sys)
add_dependencies(tarvel_sys_test tarvel_process_peer)
