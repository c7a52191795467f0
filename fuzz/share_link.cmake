tarvel_fuzz(share_link SOURCES share_link_fuzz.cpp DEPS tarvel_import tarvel_text)
