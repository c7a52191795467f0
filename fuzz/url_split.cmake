tarvel_fuzz(url_split SOURCES url_split_fuzz.cpp DEPS tarvel_import)
