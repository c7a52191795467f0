# The secret protection seam only: the rest of the folder needs OpenSSL and ICU.
tarvel_windows_library(tarvel_settings
  SOURCES data_protection_win32.cpp
  DEPS tarvel_sys crypt32)
tarvel_windows_test(tarvel_settings_test
  SOURCES data_protection_win32_test.cpp
  DEPS tarvel_settings)
