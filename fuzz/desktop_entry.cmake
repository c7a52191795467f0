tarvel_fuzz(desktop_entry SOURCES desktop_entry_fuzz.cpp DEPS tarvel_browser)
