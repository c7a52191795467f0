tarvel_fuzz(http_head SOURCES http_head_fuzz.cpp DEPS tarvel_import tarvel_text)
