# cmake -DOUT=file.cpp -DFILES=a;b;... -DINSTALLER=file -P service_digests.cmake: the SHA-256
# of each file, in order, as the comma-separated build value the desktop compares the
# installed service with, and the installer's SHA-256 as its pin.
set(digests)
foreach(file IN LISTS FILES)
  file(SHA256 ${file} digest)
  list(APPEND digests ${digest})
endforeach()
list(JOIN digests "," text)
file(SHA256 ${INSTALLER} pin)
file(WRITE ${OUT}.new
  "// Generated at build time from the staged service files.\n"
  "namespace tarvel::platform {\n"
  "extern const char* const kExpectedServiceDigests;\n"
  "const char* const kExpectedServiceDigests = \"${text}\";\n"
  "extern const char* const kServiceInstallerPin;\n"
  "const char* const kServiceInstallerPin = \"${pin}\";\n"
  "}  // namespace tarvel::platform\n")
file(COPY_FILE ${OUT}.new ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.new)
