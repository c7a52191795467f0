# The program path rules of the bindings: the rest of the folder lower-cases and checks
# domains with ICU and matches with PCRE2.
tarvel_windows_library(tarvel_coreconfig
  SOURCES program_path_win32.cpp)
tarvel_windows_test(tarvel_coreconfig_test
  SOURCES program_path_win32_test.cpp
  DEPS tarvel_coreconfig)
