tarvel_fuzz(cloud_device SOURCES cloud_device_fuzz.cpp DEPS tarvel_import tarvel_json)
