# The failure hook and the system facts of the start line and the environment report; the
# rest of the folder needs libzip, OpenSSL and the service client.
tarvel_windows_library(tarvel_diagnostics
  SOURCES failure_hook.cpp failure_hook_win32.cpp system_facts_win32.cpp windows_version.cpp
  DEPS tarvel_platform tarvel_sync tarvel_sys tarvel_log fmt::fmt shell32)
tarvel_windows_test(tarvel_diagnostics_test
  SOURCES failure_hook_win32_test.cpp
  DEPS tarvel_diagnostics)
