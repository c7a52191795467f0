tarvel_fuzz(yaml_load SOURCES yaml_load_fuzz.cpp DEPS tarvel_yaml tarvel_json)
