# Without ICU and PCRE2 (not built for Windows here): no Unicode folding, IDNA or regex.
# The tests that compare with the system's Python run on Linux only.
tarvel_windows_library(tarvel_text
  SOURCES py_str.cpp base64.cpp ip_address.cpp url_quote.cpp utf8.cpp
  DEPS tarvel_json tarvel_log fmt::fmt)
tarvel_windows_test(tarvel_text_test
  SOURCES py_str_test.cpp ip_address_test.cpp
  DEPS tarvel_text)
