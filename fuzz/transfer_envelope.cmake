if(TARGET tarvel_settings_protection)
  tarvel_fuzz(transfer_envelope SOURCES transfer_envelope_fuzz.cpp DEPS tarvel_settings_protection)
endif()
