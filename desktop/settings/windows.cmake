# The error value, the data folder, the atomic writer and the secret protection seam: the
# rest of the folder needs OpenSSL and ICU.
tarvel_windows_library(tarvel_settings
  SOURCES app_error.cpp data_dir.cpp data_dir_win32.cpp file_read.cpp data_protection_win32.cpp
          atomic_write.cpp atomic_write_win32.cpp
  DEPS tarvel_json tarvel_text tarvel_sys fmt::fmt crypt32 bcrypt)
tarvel_windows_test(tarvel_settings_test
  SOURCES data_protection_win32_test.cpp data_dir_win32_test.cpp atomic_write_win32_test.cpp
  DEPS tarvel_settings)
