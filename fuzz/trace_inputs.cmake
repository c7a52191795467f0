tarvel_fuzz(trace_inputs SOURCES trace_inputs_fuzz.cpp DEPS tarvel_checks tarvel_json)
