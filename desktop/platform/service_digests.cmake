# cmake -DOUT=file.cpp -DFILES=a;b;... -P service_digests.cmake: the SHA-256 of each file, in
# order, as the comma-separated build value the installer and the desktop check the service
# with. cmake -DOUT=file.cpp -DINSTALLER=file -P service_digests.cmake: the installer's
# SHA-256 as its pin.
if(DEFINED INSTALLER)
  file(SHA256 ${INSTALLER} pin)
  string(CONCAT body
    "extern const char* const kServiceInstallerPin;\n"
    "const char* const kServiceInstallerPin = \"${pin}\";\n")
else()
  set(digests)
  foreach(file IN LISTS FILES)
    file(SHA256 ${file} digest)
    list(APPEND digests ${digest})
  endforeach()
  list(JOIN digests "," text)
  string(CONCAT body
    "extern const char* const kExpectedServiceDigests;\n"
    "const char* const kExpectedServiceDigests = \"${text}\";\n")
endif()
string(CONCAT text
  "// Generated at build time from the staged service files.\n"
  "namespace tarvel::platform {\n"
  "${body}"
  "}  // namespace tarvel::platform\n")
file(WRITE ${OUT}.new "${text}")
file(COPY_FILE ${OUT}.new ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.new)
