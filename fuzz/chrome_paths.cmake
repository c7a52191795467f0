tarvel_fuzz(chrome_paths SOURCES chrome_paths_fuzz.cpp DEPS tarvel_browser)
