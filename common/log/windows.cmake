tarvel_windows_library(tarvel_log
  SOURCES log.cpp
  DEPS tarvel_sys fmt::fmt)
tarvel_windows_test(tarvel_log_test
  SOURCES log_test.cpp
  DEPS tarvel_log)
