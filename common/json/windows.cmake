tarvel_windows_library(tarvel_json
  SOURCES value.cpp reader.cpp py_text.cpp compact.cpp
  DEPS fmt::fmt)
tarvel_windows_test(tarvel_json_test
  SOURCES value_test.cpp reader_test.cpp py_text_test.cpp compact_test.cpp
  DEPS tarvel_json)
