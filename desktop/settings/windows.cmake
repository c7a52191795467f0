# The error value and the secret protection seam: the rest of the folder needs OpenSSL and ICU.
tarvel_windows_library(tarvel_settings
  SOURCES app_error.cpp data_protection_win32.cpp
  DEPS tarvel_json tarvel_sys fmt::fmt crypt32)
tarvel_windows_test(tarvel_settings_test
  SOURCES data_protection_win32_test.cpp
  DEPS tarvel_settings)
