# The data protection facility and the settings transfer file format.
tarvel_library(tarvel_settings_protection
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/data_protection_linux.cpp
          ${CMAKE_CURRENT_LIST_DIR}/transfer_file.cpp
  DEPS tarvel_crypto tarvel_text tarvel_json)
tarvel_test(tarvel_settings_protection_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/data_protection_linux_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/transfer_file_test.cpp
  DEPS tarvel_settings_protection)
