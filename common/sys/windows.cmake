tarvel_windows_library(tarvel_sys
  SOURCES app_clock.cpp clock_win32.cpp environment_win32.cpp io_error.cpp io_error_win32.cpp wide_text_win32.cpp
          files_win32.cpp outside_endpoints.cpp
  DEPS Threads::Threads fmt::fmt tarvel_json tarvel_text tarvel_build_values)
if(TARVEL_TEST_HOOKS)
  target_compile_definitions(tarvel_sys PRIVATE TARVEL_TEST_HOOKS)
endif()
tarvel_windows_test(tarvel_sys_test
  SOURCES app_clock_test.cpp io_error_test.cpp files_win32_test.cpp
  DEPS tarvel_sys)
