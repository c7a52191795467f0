tarvel_windows_library(tarvel_sync
  SOURCES context.cpp signals.cpp wait_first.cpp named_thread_win32.cpp thread_fault.cpp
  DEPS Threads::Threads)
tarvel_windows_test(tarvel_sync_test
  SOURCES context_test.cpp signals_test.cpp channel_test.cpp named_thread_test.cpp wait_first_test.cpp
  DEPS tarvel_sync)
