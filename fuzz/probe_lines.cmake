tarvel_fuzz(probe_lines SOURCES probe_lines_fuzz.cpp DEPS tarvel_probe)
