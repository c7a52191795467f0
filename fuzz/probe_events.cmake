tarvel_fuzz(probe_events SOURCES probe_events_fuzz.cpp DEPS tarvel_checks)
