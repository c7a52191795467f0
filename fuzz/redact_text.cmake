tarvel_fuzz(redact_text SOURCES redact_text_fuzz.cpp DEPS tarvel_diagnostics)
