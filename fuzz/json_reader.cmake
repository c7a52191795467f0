tarvel_fuzz(json_reader SOURCES json_reader_fuzz.cpp DEPS tarvel_json)
