# The folder's Windows seams and the portable code they serve; the rest needs OpenSSL, or ICU
# (the network adapter rules lower-case with it).
tarvel_windows_library(tarvel_platform
  SOURCES utf16.cpp registry_text.cpp registry_store_win32.cpp internet_settings.cpp proxy_notice_win32.cpp
          tun_pipe_win32.cpp single_instance.cpp single_instance_win32.cpp kill_job.cpp process_alive.cpp
          executable_path_win32.cpp autostart.cpp autostart_entry_win32.cpp port_owners.cpp port_owners_win32.cpp
          process_runner.cpp powershell.cpp powershell_win32.cpp elevation_win32.cpp install_paths_win32.cpp
  DEPS tarvel_settings tarvel_sys tarvel_sync tarvel_json tarvel_text tarvel_log fmt::fmt advapi32 wininet shell32 ole32 uuid)
tarvel_windows_test(tarvel_platform_test
  SOURCES registry_store_win32_test.cpp tun_pipe_win32_test.cpp single_instance_win32_test.cpp autostart_win32_test.cpp port_owners_win32_test.cpp
          powershell_win32_test.cpp powershell_text_test.cpp utf16_test.cpp
  DEPS tarvel_platform ntdll)
# The other process of the seams' tests, beside the test binary.
add_executable(tarvel_seam_peer ${CMAKE_CURRENT_LIST_DIR}/seam_peer_win32.cpp)
target_include_directories(tarvel_seam_peer PRIVATE ${PROJECT_SOURCE_DIR})
target_compile_options(tarvel_seam_peer PRIVATE ${TARVEL_WARNINGS} -municode)
target_link_options(tarvel_seam_peer PRIVATE -municode)
target_link_libraries(tarvel_seam_peer PRIVATE tarvel_platform)
add_dependencies(tarvel_platform_test tarvel_seam_peer)
