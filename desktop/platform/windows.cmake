# The folder's Windows seams and the portable code they serve; the rest needs OpenSSL.
tarvel_windows_library(tarvel_platform
  SOURCES utf16.cpp registry_text.cpp registry_store_win32.cpp internet_settings.cpp proxy_notice_win32.cpp
  DEPS tarvel_settings tarvel_sys tarvel_sync tarvel_json tarvel_text tarvel_log fmt::fmt advapi32 wininet)
tarvel_windows_test(tarvel_platform_test
  SOURCES registry_store_win32_test.cpp
  DEPS tarvel_platform)
