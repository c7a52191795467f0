tarvel_fuzz(engine_replies SOURCES engine_replies_fuzz.cpp DEPS tarvel_core)
